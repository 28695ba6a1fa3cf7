"""The AWS cut-over benchmark explains itself on --help and refuses a bad size as argparse does,
without starting any stand-in."""
from pathlib import Path

BENCH = Path(__file__).resolve().parents[2] / "bench" / "cutover_bench.py"


def test_help_describes_the_benchmark(run):
    res = run._run([BENCH, "--help"], timeout=60)
    assert res.status == 0, res.output
    assert "usage: bench/cutover_bench.py [-h] [--profile N] [sizes ...]" in res.stdout
    assert "against moto's server and the" in res.stdout and ".venv/bin/python bench/cutover_bench.py" in res.stdout


def test_bad_size_is_a_usage_error(run):
    res = run._run([BENCH, "many"], timeout=60)
    assert res.status == 2
    assert "invalid int value: 'many'" in res.stderr and "Traceback" not in res.output
