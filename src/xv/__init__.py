"""xv: moves the networking of AWS VPCs and Azure VNets under a controller-run transit network."""
