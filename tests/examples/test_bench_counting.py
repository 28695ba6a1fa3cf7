"""The cut-over benchmark's count of what a run writes (bench/cutover_bench.py, COUNTER): the bytes of
files written, never a folder's size, and the temporary files of atomic replaces by the file each
replaced. A process writes known bytes the ways the command writes them (a temporary file beside its
target renamed over it, as the bridge's atomic writers do; an append in place) and the counter must
give exactly those bytes."""
import importlib.machinery
import json
import types
from pathlib import Path

BENCH = Path(__file__).resolve().parents[2] / "bench" / "cutover_bench.py"

WRITES = r"""
import json, os, tempfile

def replace_atomic(target, data):
    # as the bridge writes a file: a temporary ".xv-<pid>-*.tmp" beside it, then os.replace
    with tempfile.NamedTemporaryFile("wb", dir=os.path.dirname(target), prefix=f".xv-{os.getpid()}-",
                                     suffix=".tmp", delete=False) as f:
        f.write(data)
    os.replace(f.name, target)

account = os.environ["XV_COUNT_FOLDER"]
work = os.path.join(account, "tmp")
os.makedirs(work)
for i in range(3):  # the record stored three times, growing: counted whole each time
    replace_atomic(os.path.join(work, "revert.json"), b"r" * (100 * (i + 1)))
replace_atomic(os.path.join(account, "aws-us-east-1-vpc-0123456789abcdef0.tf"), b"t" * 700)
with open(os.path.join(account, "terraform-import-associations.sh"), "a") as f:
    f.write("s" * 50)
with open(os.path.join(account, "terraform-import-associations.sh"), "a") as f:  # appended to
    f.write("s" * 25)
replace_atomic(os.path.join(work, "terraform-undo-import-associations.sh"), b"u" * 10)
with open(os.path.join(os.path.dirname(account), "outside.txt"), "w") as f:  # not in the account folder
    f.write("o" * 1000)
settle_all()
print(json.dumps(written))
"""


def counter():
    loader = importlib.machinery.SourceFileLoader("cutover_bench", str(BENCH))
    module = types.ModuleType(loader.name)
    module.__file__ = str(BENCH)
    loader.exec_module(module)
    return module.COUNTER


def test_the_benchmark_counts_the_bytes_of_files_not_the_folders_they_are_made_in(run, tmp_path):
    account = tmp_path / "output" / "444455556666"
    account.mkdir(parents=True)
    res = run.code(counter() + WRITES, env={"XV_COUNT_FOLDER": str(account)})
    assert res.status == 0, res.output
    written = json.loads(res.stdout.splitlines()[-1])
    assert written == {
        "record": 100 + 200 + 300,
        "terraform": 700 + 50 + 25 + 10,
        "temporary_files": 5,
        "replaced": {"the revert record": 3, "a VPC's Terraform file": 1, "another file": 1},
    }
