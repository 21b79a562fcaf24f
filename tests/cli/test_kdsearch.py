"""End-to-end tests of the kdsearch tool on small files it is given.

Every search result is compared, index and distance, with a brute-force scan
written here in numpy (sharing nothing with the tool or the module). Points lie
on a coarse grid so that distances are exact in both precisions and ties are
common; only the general exponent is compared with a tolerance. Seeds are fixed
and part of every failure message.
"""

import os
import re
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest

TOOL = os.environ.get("KDSEARCH_TOOL", "kdsearch")
SEED = 20261222


# ---- running the tool --------------------------------------------------------

def run(*args, env=None, check=True):
    full_env = dict(os.environ)
    full_env.pop("CI", None)
    if env:
        full_env.update(env)
    proc = subprocess.run([TOOL, *map(str, args)], capture_output=True, env=full_env, timeout=120)
    if check:
        assert proc.returncode == 0, f"kdsearch {' '.join(map(str, args))} failed: {proc.stderr.decode()}"
    return proc


# ---- data and files ----------------------------------------------------------

def grid_points(rng, n, dim, step=16):
    """Points with coordinates k/step: exact distances, frequent ties."""
    return rng.integers(0, step, size=(n, dim)).astype(np.float64) / step


def write_points(path, points, fmt):
    if fmt == "csv":
        with open(path, "w") as f:
            for row in points:
                f.write(",".join(repr(float(v)) for v in row) + "\n")
    elif fmt == "npy-c-f8":
        np.save(path, np.ascontiguousarray(points, dtype=np.float64))
    elif fmt == "npy-fortran-f4":
        np.save(path, np.asfortranarray(points, dtype=np.float32))
    else:
        raise ValueError(fmt)
    return path


def suffix(fmt):
    return ".csv" if fmt == "csv" else ".npy"


# ---- the oracle --------------------------------------------------------------

def distances(train, q, p):
    d = np.abs(train - q)
    if p == 2:
        acc = np.zeros(len(train), dtype=train.dtype)
        for j in range(train.shape[1]):
            acc = acc + d[:, j] * d[:, j]
        return np.sqrt(acc)
    if p == 1:
        acc = np.zeros(len(train), dtype=train.dtype)
        for j in range(train.shape[1]):
            acc = acc + d[:, j]
        return acc
    if np.isinf(p):
        # Either infinite exponent measures the largest coordinate difference.
        return d.max(axis=1)
    pp = train.dtype.type(p)
    acc = np.zeros(len(train), dtype=train.dtype)
    for j in range(train.shape[1]):
        acc = acc + d[:, j] ** pp
    return acc ** (train.dtype.type(1) / pp)


def brute_force(train, queries, mode, value, p):
    """Per query, (1-based indices, distances) in the tool's order."""
    out = []
    held = np.nonzero(~np.isnan(train).any(axis=1))[0]
    for q in queries:
        if np.isnan(q).any():
            if mode == "knn":
                out.append((list(range(1, value + 1)), [np.nan] * value))
            else:
                out.append(([], []))
            continue
        dist = distances(train[held], q, p)
        order = np.lexsort((held, dist))
        idx, dist = held[order], dist[order]
        if mode == "radius":
            keep = int(np.count_nonzero(dist <= train.dtype.type(value)))
        else:
            keep = value
            if mode == "ties":
                while keep < len(dist) and dist[keep] == dist[value - 1]:
                    keep += 1
        out.append(((idx[:keep] + 1).tolist(), dist[:keep].tolist()))
    return out


def parse_csv(text, dtype):
    rows = []
    for line in text.splitlines():
        fields = line.split(",")
        n = int(fields[0])
        assert len(fields) == 1 + 2 * n, f"malformed output row {line!r}"
        rows.append(([int(v) for v in fields[1:1 + n]],
                     np.array([float(v) for v in fields[1 + n:]], dtype=dtype)))
    return rows


def assert_matches(got, want, dtype, context, rtol=0.0):
    assert len(got) == len(want), f"{context}: {len(got)} rows, expected {len(want)}"
    for q, ((gi, gd), (wi, wd)) in enumerate(zip(got, want)):
        wd = np.array(wd, dtype=dtype)
        assert gi == wi, f"{context}, query {q + 1}: indices {gi}, expected {wi} (seed {SEED})"
        if rtol == 0.0:
            ok = np.array_equal(np.asarray(gd, dtype=dtype), wd, equal_nan=True)
        else:
            ok = np.allclose(gd, wd, rtol=rtol, atol=0, equal_nan=True)
        assert ok, f"{context}, query {q + 1}: distances {list(gd)}, expected {list(wd)} (seed {SEED})"


def mode_args(mode, value):
    if mode == "knn":
        return ["knn", "-k", value]
    if mode == "ties":
        return ["knn", "-k", value, "--ties"]
    return ["radius", "-r", value]


@pytest.fixture
def grid_case(tmp_path):
    """300 training points (one with a NaN) and 40 queries (one with a NaN) in 3-D."""
    rng = np.random.default_rng(SEED)
    train = grid_points(rng, 300, 3)
    train[17, 1] = np.nan
    queries = grid_points(rng, 40, 3)
    queries[5, 2] = np.nan
    return tmp_path, train, queries


# ---- results -----------------------------------------------------------------

@pytest.mark.parametrize("fmt", ["csv", "npy-c-f8", "npy-fortran-f4"])
@pytest.mark.parametrize("precision", ["double", "single"])
@pytest.mark.parametrize("mode,value", [("knn", 7), ("ties", 7), ("radius", 0.25)])
def test_modes_formats_and_precisions_match_brute_force(grid_case, fmt, precision, mode, value):
    tmp_path, train, queries = grid_case
    t = write_points(tmp_path / ("train" + suffix(fmt)), train, fmt)
    q = write_points(tmp_path / ("query" + suffix(fmt)), queries, fmt)
    dtype = np.float32 if precision == "single" else np.float64
    extra = ["--single"] if precision == "single" else []
    out = run(*mode_args(mode, value), *extra, "--bucket-size", 4, t, q).stdout.decode()
    want = brute_force(train.astype(dtype), queries.astype(dtype), mode, value, 2)
    assert_matches(parse_csv(out, dtype), want, dtype, f"{mode} {precision} {fmt}")


@pytest.mark.parametrize("p", ["1", "inf", "-inf"])
@pytest.mark.parametrize("mode,value", [("knn", 5), ("ties", 5), ("radius", 0.2)])
def test_exact_exponents_match_brute_force(grid_case, p, mode, value):
    tmp_path, train, queries = grid_case
    t = write_points(tmp_path / "train.csv", train, "csv")
    q = write_points(tmp_path / "query.csv", queries, "csv")
    out = run(*mode_args(mode, value), "-p", p, t, q).stdout.decode()
    want = brute_force(train, queries, mode, value, float(p))
    assert_matches(parse_csv(out, np.float64), want, np.float64, f"{mode} -p {p}")


@pytest.mark.parametrize("precision,rtol", [("double", 1e-13), ("single", 1e-5)])
def test_general_exponent_matches_brute_force(tmp_path, precision, rtol):
    # Continuous coordinates: no near-ties, so the order is fixed even where
    # pow may round differently.
    rng = np.random.default_rng(SEED + 1)
    train, queries = rng.random((400, 4)), rng.random((30, 4))
    t = write_points(tmp_path / "train.npy", train, "npy-c-f8")
    q = write_points(tmp_path / "query.npy", queries, "npy-c-f8")
    dtype = np.float32 if precision == "single" else np.float64
    extra = ["--single"] if precision == "single" else []
    for mode, value in [("knn", 6), ("radius", 0.3)]:
        out = run(*mode_args(mode, value), "-p", "3", *extra, t, q).stdout.decode()
        want = brute_force(train.astype(dtype), queries.astype(dtype), mode, value, 3.0)
        assert_matches(parse_csv(out, dtype), want, dtype, f"{mode} -p 3 {precision}", rtol=rtol)


@pytest.mark.parametrize("precision", ["double", "single"])
def test_npy_output_holds_fixed_k_results(grid_case, precision):
    tmp_path, train, queries = grid_case
    t = write_points(tmp_path / "train.csv", train, "csv")
    q = write_points(tmp_path / "query.csv", queries, "csv")
    out = tmp_path / "result.npy"
    extra = ["--single"] if precision == "single" else []
    run("knn", "-k", 4, *extra, "--out", out, t, q)
    result = np.load(out)
    dtype = np.float32 if precision == "single" else np.float64
    assert result.shape == (len(queries),)
    assert result["index"].dtype == np.int64 and result["distance"].dtype == dtype
    got = [(list(map(int, r["index"])), r["distance"]) for r in result]
    want = brute_force(train.astype(dtype), queries.astype(dtype), "knn", 4, 2)
    assert_matches(got, want, dtype, f"npy output {precision}")


def test_csv_header_blank_lines_spaces_and_crlf_are_accepted(tmp_path):
    rng = np.random.default_rng(SEED + 2)
    train, queries = grid_points(rng, 50, 2), grid_points(rng, 8, 2)
    plain_t = write_points(tmp_path / "t.csv", train, "csv")
    plain_q = write_points(tmp_path / "q.csv", queries, "csv")
    messy_t = tmp_path / "messy_t.csv"
    lines = ["", "x, y"] + [f" {a} ,\t{b}" for a, b in train]
    lines.insert(10, "   ")
    messy_t.write_bytes(("\r\n".join(lines) + "\r\n\r\n").encode())
    messy_q = tmp_path / "messy_q.csv"
    messy_q.write_text('"x","y"\n' + "\n".join(f"{a},{b}" for a, b in queries))  # no final newline
    plain = run("knn", "-k", 3, plain_t, plain_q).stdout
    assert run("knn", "-k", 3, messy_t, messy_q).stdout == plain


def test_threads_and_progress_do_not_change_the_output(tmp_path):
    rng = np.random.default_rng(SEED + 3)
    train, queries = grid_points(rng, 2000, 3, step=32), grid_points(rng, 6000, 3, step=32)
    t = write_points(tmp_path / "train.npy", train, "npy-c-f8")
    q = write_points(tmp_path / "query.npy", queries, "npy-c-f8")
    for mode, value in [("knn", 9), ("ties", 9), ("radius", 0.1)]:
        outputs = {}
        for threads in (1, 3, 8):
            out = tmp_path / f"{mode}-{threads}.csv"
            run(*mode_args(mode, value), "--threads", threads, "--out", out, t, q)
            outputs[threads] = out.read_bytes()
        assert outputs[1] == outputs[3] == outputs[8], f"{mode}: output depends on the thread count"
        shown = run(*mode_args(mode, value), "--threads", 5, "--progress", t, q)
        assert shown.stdout == outputs[1]
        assert b"6000/6000 queries" in shown.stderr
        # Spot-check that the threaded output is the right one, not just a stable one.
        rows = parse_csv(outputs[8].decode(), np.float64)
        sample = list(range(0, 6000, 97))
        want = brute_force(train, queries[sample], mode, value, 2)
        assert_matches([rows[i] for i in sample], want, np.float64, f"{mode} threaded")
    assert run("knn", "-k", 2, t, q).stderr == b"", "progress must be off when stderr is not a terminal"


def test_svg_draws_points_cells_queries_and_neighbours(tmp_path):
    rng = np.random.default_rng(SEED + 4)
    train, queries = grid_points(rng, 120, 2), grid_points(rng, 10, 2)
    t = write_points(tmp_path / "t.csv", train, "csv")
    q = write_points(tmp_path / "q.csv", queries, "csv")
    for mode, value in [("knn", 3), ("radius", 0.2)]:
        svg = tmp_path / f"{mode}.svg"
        out = run(*mode_args(mode, value), "--bucket-size", 10, "--svg", svg, t, q).stdout.decode()
        root = ET.parse(svg).getroot()
        groups = {g.get("id"): g for g in root.iter("{http://www.w3.org/2000/svg}g")}
        assert len(groups["points"]) == len(train)
        assert len(groups["queries"]) == len(queries)
        assert len(groups["cells"]) >= len(train) // 10
        lines = groups["neighbours"].findall("{http://www.w3.org/2000/svg}line")
        assert len(lines) == sum(n for n, _ in ((len(i), d) for i, d in parse_csv(out, np.float64)))
        balls = groups["neighbours"].findall("{http://www.w3.org/2000/svg}polygon")
        assert len(balls) == (len(queries) if mode == "radius" else 0)


# ---- errors ------------------------------------------------------------------

def make_error_files(d):
    files = {
        "train.csv": "1,2,3\n4,5,6\n7,8,9\n",
        "ragged.csv": "x,y,z\n1,2,3\n4,5\n",
        "wide.csv": "1,2,3\n4,5,6,7\n",
        "word.csv": "1,2,3\n4,abc,6\n",
        "hole.csv": "1,2,3\n4,,6\n",
        "query2d.csv": "1,2\n",
        "empty.csv": "",
        "headeronly.csv": "a,b,c\n\n",
        "nanpoints.csv": "1,2,3\nnan,5,6\n7,nan,9\n",
    }
    for name, text in files.items():
        (d / name).write_text(text)
    np.save(d / "vector.npy", np.arange(6, dtype=np.float64))
    np.save(d / "ints.npy", np.arange(6, dtype=np.int64).reshape(2, 3))
    (d / "short.npy").write_bytes((d / "ints.npy").read_bytes()[:-8].replace(b"<i8", b"<f8"))


# (arguments, exit status, what the one line must say)
ERROR_CASES = [
    (["knn", "-k", 1, "missing.csv", "train.csv"], 1, r"missing\.csv: cannot open: No such file"),
    (["knn", "-k", 1, "ragged.csv", "train.csv"], 1, r"ragged\.csv:3:4: row has 2 fields, expected 3"),
    (["knn", "-k", 1, "train.csv", "wide.csv"], 1, r"wide\.csv:2:7: row has 4 fields, expected 3"),
    (["knn", "-k", 1, "word.csv", "train.csv"], 1, r"word\.csv:2:3: 'abc' is not a number \(field 2\)"),
    (["radius", "-r", 1, "train.csv", "hole.csv"], 1, r"hole\.csv:2:3: empty field is not a number"),
    (["knn", "-k", 1, "train.csv", "query2d.csv"], 1, r"query2d\.csv: points have 2 coordinates, but those of train\.csv have 3"),
    (["knn", "-k", 1, "empty.csv", "train.csv"], 1, r"empty\.csv: the file is empty"),
    (["knn", "-k", 1, "train.csv", "headeronly.csv"], 1, r"headeronly\.csv: the file holds no points"),
    (["knn", "-k", 1, "vector.npy", "train.csv"], 1, r"vector\.npy: the array must be 2-D"),
    (["knn", "-k", 1, "ints.npy", "train.csv"], 1, r"ints\.npy: the array must hold float64 or float32"),
    (["knn", "-k", 1, "short.npy", "train.csv"], 1, r"short\.npy: truncated \.npy data"),
    (["knn", "-k", 0, "train.csv", "train.csv"], 2, r"-k: '0' is not a positive whole number"),
    (["knn", "-k", "2.5", "train.csv", "train.csv"], 2, r"-k: '2\.5' is not a positive whole number"),
    (["knn", "-k", "-1", "train.csv", "train.csv"], 2, r"-k: '-1' is not a positive whole number"),
    (["knn", "-k", "many", "train.csv", "train.csv"], 2, r"-k: 'many' is not a positive whole number"),
    (["knn", "-k", 4, "train.csv", "train.csv"], 1, r"-k 4 exceeds the 3 points of train\.csv"),
    (["knn", "-k", 2, "-p", "0", "train.csv", "train.csv"], 2, r"-p: '0' is not a positive number, inf or -inf"),
    (["knn", "-k", 2, "-p", "nan", "train.csv", "train.csv"], 2, r"-p: 'nan' is not a positive number"),
    (["radius", "-r", 1, "-p", "two", "train.csv", "train.csv"], 2, r"-p: 'two' is not a positive number"),
    (["radius", "-r", "-0.5", "train.csv", "train.csv"], 2, r"-r: '-0\.5' is not a number >= 0"),
    (["knn", "train.csv", "train.csv"], 2, r"knn needs -k K"),
    (["knn", "-k", 1, "train.csv"], 2, r"knn needs two files, TRAIN and QUERY \(1 given\)"),
    (["knn", "-k", 1, "--bogus", "train.csv", "train.csv"], 2, r"unknown option '--bogus' for knn"),
    (["radius", "-r", 1, "--ties", "train.csv", "train.csv"], 2, r"unknown option '--ties' for radius"),
    (["frobnicate"], 2, r"unknown command 'frobnicate'"),
    (["radius", "-r", 1, "--out", "r.npy", "train.csv", "train.csv"], 2, r"r\.npy: \.npy output holds fixed-K results only"),
    (["knn", "-k", 1, "--svg", "x.svg", "train.csv", "train.csv"], 1, r"--svg draws 2-D points only"),
    (["knn", "-k", 1, "--module", "nomodule.so", "train.csv", "train.csv"], 1, r"cannot load the search module nomodule\.so"),
    # Three points, two with a NaN: K = 2 passes the tool's count but not the module's.
    (["knn", "-k", 2, "nanpoints.csv", "train.csv"], 1,
     r"module error tamsel:KDTreeSearcher:orvik:NumNNExceedsPoints: \S"),
]


@pytest.mark.parametrize("args,status,message", ERROR_CASES, ids=[" ".join(map(str, c[0])) for c in ERROR_CASES])
def test_bad_input_gives_one_clear_line(tmp_path, args, status, message):
    make_error_files(tmp_path)
    os.chdir(tmp_path)
    proc = run(*args, check=False)
    err = proc.stderr.decode()
    assert proc.returncode == status, f"exit {proc.returncode}, stderr {err!r}"
    assert proc.stdout == b""
    assert err.endswith("\n") and err.count("\n") == 1, f"not one line: {err!r}"
    assert err.startswith("kdsearch: error: "), err
    assert re.search(message, err), f"{err!r} does not say {message!r}"


def test_output_file_is_written_whole_or_not_at_all(tmp_path):
    make_error_files(tmp_path)
    out = tmp_path / "result.csv"
    out.write_text("earlier result\n")
    failed = run("knn", "-k", 2, "--out", out, tmp_path / "nanpoints.csv", tmp_path / "train.csv", check=False)
    assert failed.returncode != 0
    assert out.read_text() == "earlier result\n"
    run("knn", "-k", 2, "--out", out, tmp_path / "train.csv", tmp_path / "train.csv")
    assert out.read_text().splitlines()[0].startswith("2,1,2,0,")
    assert sorted(p.name for p in tmp_path.iterdir() if "result" in p.name) == ["result.csv"], "temporary left behind"
    assert (out.stat().st_mode & 0o777) == (0o666 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_module_is_found_through_the_environment(tmp_path):
    make_error_files(tmp_path)
    args = ["knn", "-k", 1, tmp_path / "train.csv", tmp_path / "train.csv"]
    bad = run(*args, env={"KDSEARCH_MODULE": str(tmp_path / "none.so")}, check=False)
    assert bad.returncode == 1 and b"none.so" in bad.stderr
    assert run(*args, "--module", "", env={"KDSEARCH_MODULE": ""}).stdout == run(*args).stdout


# ---- help and version ----------------------------------------------------------

def test_help_and_version():
    top = run("--help").stdout.decode()
    assert top.startswith("Usage: kdsearch") and "demo" in top and "radius" in top
    assert run("-h").stdout.decode() == top
    for command, expected in [("knn", "-k K"), ("radius", "-r R"), ("demo", "brute-force")]:
        text = run(command, "--help").stdout.decode()
        assert text.startswith(f"Usage: kdsearch {command}") and expected in text
    assert re.fullmatch(r"kdsearch \d+\.\d+\.\d+\n", run("--version").stdout.decode())
    none = run(check=False)
    assert none.returncode == 2 and none.stderr.count(b"\n") == 1
