"""What both demos check in the files they leave: Terraform itself reads every .tf and .tfvars file
(`terraform fmt -`, which parses without providers or network; tests/fakes/hcl.py runs it)."""
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
if str(REPO / "tests") not in sys.path:
    sys.path.insert(0, str(REPO / "tests"))
from fakes.hcl import terraform_fmt_problem  # noqa: E402


def terraform_reads_all(folder, shown_from):
    """Runs `terraform fmt -` on every .tf/.tfvars file under `folder` and prints the outcome; returns
    False when Terraform refuses one. Without `terraform` on PATH it says so and returns True (the
    files were then not checked by Terraform)."""
    files = sorted(p for p in Path(folder).rglob("*") if p.suffix in (".tf", ".tfvars") and p.is_file())
    refused = []
    for path in files:
        problem = terraform_fmt_problem(path.read_text())
        if problem is None:
            print(f"\nterraform is not on PATH: the {len(files)} .tf/.tfvars files were not checked by Terraform")
            return True
        if problem:
            refused.append((path, problem))
    print(f"\nterraform fmt - reads {len(files) - len(refused)} of {len(files)} .tf/.tfvars files")
    for path, problem in refused:
        print(f"  refused: {path.relative_to(shown_from)}\n    " + problem.replace("\n", "\n    "))
    return not refused
