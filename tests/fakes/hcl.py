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
