"""What Terraform reads from the HCL text the writers produce (python-hcl2 hands quoted-string
literals back raw, escapes and quotes included)."""


def hcl_text(literal):
    """The text an HCL quoted-string literal stands for; a template introducer left unescaped (Terraform
    would read a template there) fails the test."""
    assert literal[0] == literal[-1] == '"'
    body, out, i = literal[1:-1], [], 0
    escapes = {"\\": "\\", '"': '"', "n": "\n", "r": "\r", "t": "\t"}
    while i < len(body):
        if body[i] == "\\":
            out.append(escapes[body[i + 1]])
            i += 2
        elif body[i:i + 3] in ("$${", "%%{"):
            out.append(body[i + 1:i + 3])
            i += 3
        elif body[i:i + 2] in ("${", "%{"):
            raise AssertionError(f"Terraform would read a template in {literal}")
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


def terraform_fmt_problem(text):
    """What `terraform fmt -` says is wrong with a .tf/.tfvars text ("" when Terraform parses it), or
    None when no `terraform` is on PATH (the caller then says so). fmt parses without providers or
    network, so it checks the syntax Terraform itself accepts, which is stricter than python-hcl2."""
    import os
    import shutil
    import subprocess
    import tempfile

    exe = shutil.which("terraform")
    if exe is None:
        return None
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, TF_CLI_CONFIG_FILE=os.devnull, HOME=home, NO_COLOR="1",
                   TF_IN_AUTOMATION="1", CHECKPOINT_DISABLE="1")
        proc = subprocess.run([exe, "fmt", "-no-color", "-"], input=text, capture_output=True, text=True,
                              env=env, timeout=60)
    return "" if proc.returncode == 0 else (proc.stderr or proc.stdout).strip()


def assert_terraform_reads(path_or_text):
    """A .tf/.tfvars file (path) or text that Terraform itself parses; without `terraform` on PATH the
    check is skipped with a warning that says so."""
    import warnings
    from pathlib import Path

    text = Path(path_or_text).read_text() if isinstance(path_or_text, Path) else path_or_text
    problem = terraform_fmt_problem(text)
    if problem is None:
        warnings.warn("terraform is not on PATH: generated Terraform checked by python-hcl2 only")
        return
    assert problem == "", f"terraform fmt refuses {path_or_text if isinstance(path_or_text, Path) else 'the text'}:\n{problem}"
