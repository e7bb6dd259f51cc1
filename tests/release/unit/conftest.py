"""Throwaway keys, made once per run by openssl."""
import subprocess

import pytest


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    """Two RSA signing identities, "vendor" and "other": {name: (certificate
    PEM text, key path)}."""
    folder = tmp_path_factory.mktemp("keys")
    made = {}
    for name in ["vendor", "other"]:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                        "-keyout", f"{name}.key", "-out", f"{name}.pem", "-subj", f"/CN={name}",
                        "-addext", "extendedKeyUsage=codeSigning"],
                       cwd=folder, check=True, capture_output=True)
        made[name] = ((folder / f"{name}.pem").read_text(), str(folder / f"{name}.key"))
    return made
