"""An account folder with symbolic links to an outside folder and file, and the store keys whose local
path passes them: what the store transfers' link tests plant."""

# Keys below an account's store prefix whose local path passes a link of the account folder: into a
# linked folder, a new folder inside a linked folder, over a linked file.
LINKED_KEYS = ["extra/planted.tf", "newdir/deeper/x.tf", "linked.tf"]


def tree(folder):
    """Every entry below the folder (links not entered): path -> bytes, None for a folder."""
    return {str(p.relative_to(folder)): None if p.is_dir() else p.read_bytes() for p in sorted(folder.rglob("*"))}


def plant_links(root, outside):
    """Makes "extra" and "newdir" of the account folder `root` links to the folder `outside` (holding a
    planted.tf) and "linked.tf" a link to a file there; returns the outside tree as it is."""
    outside.mkdir(parents=True)
    (outside / "planted.tf").write_text("outside, keep\n")
    (outside / "victim.tf").write_text("outside file, keep\n")
    root.mkdir(parents=True, exist_ok=True)
    (root / "extra").symlink_to(outside, target_is_directory=True)
    (root / "newdir").symlink_to(outside, target_is_directory=True)
    (root / "linked.tf").symlink_to(outside / "victim.tf")
    return tree(outside)
