#!/usr/bin/python3
"""Signatures per CPU second of vexa.get_sign on a 2048-bit RSA key, single thread.

Side by side in one run:
  (a) the raw RSA-2048 private-key rate of `openssl speed -seconds 3 rsa2048` on this machine (one
      core; openssl divides by CPU time), the physical limit of the work;
  (b) vexa.get_sign with the built-in properties template of init_vexa (log level DEBUG, so every
      signature also writes its log lines: two hex dumps, the base64 value and the marker and
      check lines, each appended to the day's log file, which stays open between lines);
  (c) the same SignedData (SHA-256, signer certificate included, content attached, no signed
      attributes) made in-process by python3-cryptography's PKCS7SignatureBuilder, base64-encoded
      as get_sign returns it.
Rates are per CPU second of this process (user and system time: the log's file calls count), so
that other work on the machine does not distort them.

When a CMake build folder with the signing library is at hand (default: build/ of the repository,
or --build DIR), bench/sign_levels.cpp is compiled against it and shows the same signing path at
the log levels OFF, INFO and DEBUG beside the raw RSA operation on the same key, one short run in
each round; its OFF rate against (a) is the signing path with the log level OFF, and against the
raw operation on the same key in the same process, what the signing path adds to the RSA operation.

Usage: /usr/bin/python3 bench/sign.py [seconds] [--build DIR]
"""
import base64
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

# A typical order text: about 200 characters of key=value fields with a Chinese name (Big5).
ORDER_TEXT = (
    "ACTNO=9801234567&BROKER=9A95&STOCK=2330&NAME=台積電&BS=B&PRICE=585.00&QTY=1000&"
    "ORDTYPE=ROD&PRICETYPE=LMT&TRADETYPE=CASH&MARKET=TSE&IP=192.168.10.20&"
    "TIME=20261210093015123&SEQ=000123&USER=A123456789&NOTE=bench"
)


def rate(fn, seconds):
    """Calls per CPU second of fn over about `seconds` CPU seconds (after a short warm-up)."""
    for _ in range(20):
        fn()
    count = 0
    start = time.process_time()
    deadline = start + seconds
    while True:
        for _ in range(50):
            fn()
        count += 50
        now = time.process_time()
        if now >= deadline:
            return count / (now - start)


def openssl_rsa2048_rate(seconds=3):
    out = subprocess.run(["openssl", "speed", "-seconds", str(seconds), "rsa2048"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout.decode()
    for line in out.splitlines():
        m = re.match(r"rsa\s+2048 bits\s+\S+s\s+\S+s\s+([\d.]+)\s+([\d.]+)", line.strip())
        if m:
            return float(m.group(1))
    raise RuntimeError("no rsa 2048 line in openssl speed output:\n" + out)


def compile_levels(build, work):
    """Compiles bench/sign_levels.cpp against build/dorvane/MIRVO/libmirvo.a; the program, or a
    line saying why there is none."""
    library = pathlib.Path(build) / "dorvane" / "MIRVO" / "libmirvo.a"
    if not library.exists():
        return None, "(no %s: build the signing library to see the log-level breakdown)" % library
    exe = pathlib.Path(work) / "sign_levels"
    subprocess.run(["g++", "-O2", "-std=c++17", "-DOPENSSL_API_COMPAT=30000", "-I", str(ROOT / "dorvane" / "MIRVO"),
                    str(ROOT / "bench" / "sign_levels.cpp"), str(library), "-lcrypto", "-o", str(exe)], check=True)
    return exe, None


def run_levels(exe, pki, password, seconds, folder):
    """One run of sign_levels: {label: signatures per CPU second}."""
    folder.mkdir(exist_ok=True)
    out = subprocess.run([str(exe), str(pki), password, str(seconds)], cwd=str(folder), stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    rates = {}
    for line in out.splitlines():
        if "sign/s" in line:
            label, value = line.rsplit(None, 2)[0], float(line.split()[-2])
            rates[label] = value
    return rates


def main():
    args = sys.argv[1:]
    build = ROOT / "build"
    if "--build" in args:
        at = args.index("--build")
        build = pathlib.Path(args[at + 1]).resolve()  # the run moves to its own working folder
        del args[at:at + 2]
    seconds = float(args[0]) if args else 3.0
    from support import make_pki

    with tempfile.TemporaryDirectory(prefix="bench-sign-") as tmp:
        pki = make_pki.make(pathlib.Path(tmp) / "pki")
        work = pathlib.Path(tmp) / "work"
        work.mkdir()
        os.chdir(work)

        from dorvane.MIRVO import vexa
        vexa.init_vexa(str(pki / "user_modern.pfx"), make_pki.PASSWORD)
        text_bytes = len(ORDER_TEXT.encode("big5"))

        signature = vexa.get_sign(ORDER_TEXT)
        der = base64.b64decode(signature)
        check = subprocess.run(["openssl", "cms", "-verify", "-inform", "DER", "-noverify", "-binary"],
                               input=der, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check.returncode != 0 or check.stdout != ORDER_TEXT.encode("big5"):
            raise SystemExit("get_sign produced a signature that openssl cms does not verify")

        crypto_sign = None
        try:  # Debian's python3-cryptography is built for Debian's interpreter only
            from cryptography import x509
            from cryptography.hazmat.primitives import hashes, serialization
            from cryptography.hazmat.primitives.serialization import pkcs7

            cert = x509.load_pem_x509_certificate((pki / "user_valid.pem").read_bytes())
            key = serialization.load_pem_private_key((pki / "user.key").read_bytes(), password=None)
        except ImportError as exc:
            print("python3-cryptography does not load on this interpreter (%s): its rate is left out" % exc)
        else:
            data = ORDER_TEXT.encode("big5")
            options = [pkcs7.PKCS7Options.Binary, pkcs7.PKCS7Options.NoAttributes]

            def crypto_sign():
                der = (pkcs7.PKCS7SignatureBuilder().set_data(data).add_signer(cert, key, hashes.SHA256())
                       .sign(serialization.Encoding.DER, options))
                return base64.b64encode(der)

        # Short rounds, each measure in turn, the best of each kept: other work on a busy machine
        # slows some rounds, and the rates must see the same machine (the log levels of the
        # signing library too: one short run of sign_levels a round).
        rounds = 5
        vexa_rate = crypto_rate = raw_rate = 0.0
        exe, missing = compile_levels(build, tmp)
        level_rates = {}
        for _ in range(rounds):
            raw_rate = max(raw_rate, openssl_rsa2048_rate(max(1, round(seconds / rounds))))
            vexa_rate = max(vexa_rate, rate(lambda: vexa.get_sign(ORDER_TEXT), seconds / rounds))
            if crypto_sign:
                crypto_rate = max(crypto_rate, rate(crypto_sign, seconds / rounds))
            if exe:
                for label, value in run_levels(exe, pki, make_pki.PASSWORD, seconds / rounds,
                                               pathlib.Path(tmp) / "levels").items():
                    level_rates[label] = max(level_rates.get(label, 0.0), value)
        log_files = sorted(p.name for p in (work / "logs").glob("*"))
        level_lines = [missing] if missing else ["%-30s %10.1f sign/s" % item for item in level_rates.items()]


    print("order text: %d Big5 bytes; log: %s" % (text_bytes, ", ".join(log_files) or "none"))
    print("%-44s %10.1f sign/s" % ("openssl speed rsa2048 (raw private key)", raw_rate))
    print("%-44s %10.1f sign/s" % ("vexa.get_sign, log level DEBUG", vexa_rate))
    if crypto_sign:
        print("%-44s %10.1f sign/s" % ("cryptography PKCS7SignatureBuilder + base64", crypto_rate))
    print("signing library alone (%s):" % build)
    for line in level_lines:
        print("  " + line)
    print("get_sign (DEBUG) / openssl speed  = %.3f  (goal >= 0.80)" % (vexa_rate / raw_rate))
    off = [value for label, value in level_rates.items() if "level OFF" in label]
    same_key = [value for label, value in level_rates.items() if label.startswith("raw RSA")]
    if off:
        print("SignPkcs7 (OFF) / openssl speed   = %.3f  (goal >= 0.95)" % (off[0] / raw_rate))
    if off and same_key:
        print("SignPkcs7 (OFF) / raw RSA, same key in-process = %.3f" % (off[0] / same_key[0]))
    if crypto_sign:
        print("get_sign / cryptography           = %.3f" % (vexa_rate / crypto_rate))

if __name__ == "__main__":
    main()
