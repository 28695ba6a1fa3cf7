"""Local stand-ins of the services xv talks to (the controller; later the Resource Manager)."""
