"""End-to-end tests of the kdsearch tool on small files it is given.

Every search result is compared, index and distance, with a brute-force scan
written here in numpy (sharing nothing with the tool or the module). Points lie
on a coarse grid so that distances are exact in both precisions and ties are
common; only the general exponent is compared with a tolerance. Seeds are fixed
and part of every failure message.
"""

import ctypes
import os
import re
import signal
import socket
import stat
import subprocess
import threading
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

def accumulated(train, q, p):
    """The distance before the root is taken: what order and ties are decided on."""
    d = np.abs(train - q)
    if np.isinf(p):
        # Either infinite exponent measures the largest coordinate difference.
        return d.max(axis=1)
    acc = np.zeros(len(train), dtype=train.dtype)
    pp = train.dtype.type(p)
    for j in range(train.shape[1]):
        acc = acc + (d[:, j] * d[:, j] if p == 2 else d[:, j] if p == 1 else d[:, j] ** pp)
    return acc


def rooted(acc, p, dtype):
    if p == 2:
        return np.sqrt(acc)
    if p == 1 or np.isinf(p):
        return acc
    return acc ** (dtype.type(1) / dtype.type(p))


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
        acc = accumulated(train[held], q, p)
        order = np.lexsort((held, acc))
        idx, acc = held[order], acc[order]
        dist = rooted(acc, p, train.dtype)
        if mode == "radius":
            keep = int(np.count_nonzero(dist <= train.dtype.type(value)))
        else:
            keep = value
            if mode == "ties":
                while keep < len(acc) and acc[keep] == acc[value - 1]:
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


def test_order_and_ties_are_decided_before_the_root_is_taken(tmp_path):
    # The README's example: three distances that print alike, of which only
    # points 1 and 2 are tied (3.25 each); point 3's sum is 3.2499999999999996.
    t = tmp_path / "train.csv"
    t.write_text("x,y\n1.0,1.5\n0.1,1.8\n0.6,1.7\n2,2\n")
    q = tmp_path / "query.csv"
    q.write_text("0,0\n")
    d = "1.8027756377319946"
    assert run("knn", "-k", 3, t, q).stdout.decode() == f"3,3,1,2,{d},{d},{d}\n"
    assert run("knn", "-k", 1, "--ties", t, q).stdout.decode() == f"1,3,{d}\n"
    assert run("knn", "-k", 2, "--ties", t, q).stdout.decode() == f"3,3,1,2,{d},{d},{d}\n"
    train = np.array([[1.0, 1.5], [0.1, 1.8], [0.6, 1.7], [2, 2]])
    for mode, k in [("knn", 3), ("ties", 1), ("ties", 2)]:
        got = parse_csv(run(*mode_args(mode, k), t, q).stdout.decode(), np.float64)
        assert_matches(got, brute_force(train, np.zeros((1, 2)), mode, k, 2), np.float64, f"{mode} {k}")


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
    # The blocks are slabs of the queries in space: a NaN and an infinite
    # query, which fall outside every slab, keep their places too.
    queries[100, 1] = np.nan
    queries[200] = np.inf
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


SVG = "{http://www.w3.org/2000/svg}"


def svg_parts(path):
    root = ET.parse(path).getroot()
    groups = {g.get("id"): g for g in root.iter(SVG + "g")}
    texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
    return root, groups, texts


def test_svg_draws_points_cells_queries_neighbours_axes_and_legend(tmp_path):
    rng = np.random.default_rng(SEED + 4)
    # Wider than high, as lon/lat data: the canvas takes the data's aspect.
    train, queries = grid_points(rng, 120, 2) * [4, 1], grid_points(rng, 10, 2) * [4, 1]
    t = tmp_path / "t.csv"
    t.write_text("lon,lat\n" + "\n".join(f"{a},{b}" for a, b in train) + "\n")
    q = write_points(tmp_path / "q.csv", queries, "csv")
    for mode, value in [("knn", 3), ("ties", 3), ("radius", 0.2)]:
        svg = tmp_path / f"{mode}.svg"
        out = run(*mode_args(mode, value), "--bucket-size", 10, "--svg", svg, t, q).stdout.decode()
        root, groups, texts = svg_parts(svg)
        assert len(groups["points"]) == len(train)
        assert len(groups["queries"]) == len(queries)
        assert len(groups["cells"]) >= len(train) // 10
        lines = groups["neighbours"].findall(SVG + "line")
        assert len(lines) == sum(len(i) for i, _ in parse_csv(out, np.float64))
        balls = groups["neighbours"].findall(SVG + "polygon")
        assert len(balls) == (len(queries) if mode == "radius" else 0)
        frame = groups["axes"].find(SVG + "rect")
        ratio = float(frame.get("width")) / float(frame.get("height"))
        span = np.ptp(np.vstack([train, queries]), axis=0)
        # Both axes at one scale, widened by 3 % of the longer span on each side.
        assert abs(ratio - 1.06 * span[0] / (span[1] + 0.06 * span[0])) < 0.01 * ratio
        axis_texts = ["".join(x.itertext()) for x in groups["axes"].iter(SVG + "text")]
        assert "lon" in axis_texts and "lat" in axis_texts and {"0.0", "0.5", "3.5"} <= set(axis_texts)
        legend = ["".join(x.itertext()) for x in groups["legend"].iter(SVG + "text")]
        assert legend[0] == "training points" and "queries" in legend and "leaf cells" in legend
        assert any(x.startswith("neighbours") for x in legend)
        assert "120 training points, all drawn; all 10 queries" in texts


def test_svg_at_scale_draws_a_stated_sample_and_readable_cells(tmp_path):
    rng = np.random.default_rng(SEED + 6)
    t = write_points(tmp_path / "t.npy", rng.random((30000, 2)), "npy-c-f8")
    q = write_points(tmp_path / "q.npy", rng.random((400, 2)), "npy-c-f8")
    svg = tmp_path / "big.svg"
    run("knn", "-k", 2, "--bucket-size", 2, "--svg", svg, t, q)
    root, groups, texts = svg_parts(svg)
    assert len(groups["points"]) == 10000
    assert len(groups["queries"]) == 300
    assert 256 < len(groups["cells"]) <= 512
    caption = texts[0] + " / " + texts[1]
    assert caption.startswith("30000 training points, a sample of 10000 drawn (every 3rd); the first 300 of 400 queries")
    assert re.search(r"the tree's cells to depth \d+ \(\d+ cells; it has \d+ leaves\)", caption), caption
    assert "10000 of 30000 drawn" in texts and "the first 300 of 400" in texts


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
    (d / "allnan.csv").write_text("nan,1,2\n3,nan,4\n")
    (d / "control.csv").write_bytes(b"1,2,3\n4,a\tb\x01\x00c\r\x7f,6\n")
    (d / "longfield.csv").write_text("1,2,3\n4," + "x" * 1000000 + ",6\n")
    (d / "utf8.csv").write_text("1,2,3\n4,5 €,6\n", encoding="utf-8")
    (d / "huge.csv").write_text("1,2,3\n1e999,5,6\n")
    (d / "hugefloat.csv").write_text("1,2,3\n1e39,5,6\n")
    (d / "adir").mkdir()
    np.savez(d / "points.npz", a=np.zeros((3, 3)))
    (d / "points.zip").write_bytes((d / "points.npz").read_bytes())
    np.save(d / "negative.npy", np.zeros((2, 3)))
    (d / "negative.npy").write_bytes((d / "negative.npy").read_bytes().replace(b"(2, 3)", b"(-2, 3)"))
    (d / "garbled.npy").write_bytes((d / "negative.npy").read_bytes().replace(b"(-2, 3)", b"(2, x3)"))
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
    # Three points, two with a NaN: K counts only the points left in the tree.
    (["knn", "-k", 2, "nanpoints.csv", "train.csv"], 1,
     r"-k 2 exceeds the 1 point of nanpoints\.csv without NaN \(2 hold NaN\)"),
    (["radius", "-r", 1, "allnan.csv", "train.csv"], 1, r"allnan\.csv: all 2 points hold NaN; none is left to search"),
    (["knn", "-k", 1, "adir", "train.csv"], 1, r"adir: is a directory"),
    (["knn", "-k", 1, "train.csv", "train.csv", "--out", "adir"], 1, r"adir: is a directory"),
    (["knn", "-k", 1, "points.npz", "train.csv"], 1, r"points\.npz: an \.npz archive, which holds several arrays"),
    (["knn", "-k", 1, "points.zip", "train.csv"], 1, r"points\.zip: a zip archive, not CSV or \.npy"),
    (["knn", "-k", 1, "negative.npy", "train.csv"], 1, r"negative\.npy: the \.npy shape '\(-2, 3\)' has a negative dimension"),
    (["knn", "-k", 1, "garbled.npy", "train.csv"], 1, r"garbled\.npy: \.npy header has a malformed shape '\(2, x3\)'"),
    (["knn", "-k", 1, "control.csv", "train.csv"], 1, r"control\.csv:2:3: 'a\\tb\\x01\\0c\\r\\x7f' is not a number \(field 2\)$"),
    (["knn", "-k", 1, "longfield.csv", "train.csv"], 1, r"longfield\.csv:2:3: '" + "x" * 40 + r"\.\.\.' \(1000000 bytes\) is not a number"),
    (["knn", "-k", 1, "utf8.csv", "train.csv"], 1, r"utf8\.csv:2:3: '5 €' is not a number"),
    (["knn", "-k", 1, "huge.csv", "train.csv"], 1, r"huge\.csv:2:1: '1e999' is too large for double precision"),
    (["knn", "-k", 1, "--single", "hugefloat.csv", "train.csv"], 1, r"hugefloat\.csv:2:1: '1e39' is too large for single precision"),
    (["knn", "-k", 1, "-", "-"], 2, r"TRAIN and QUERY cannot both be standard input \(-\)"),
    (["\x01bad\tcommand"], 2, r"unknown command '\\x01bad\\tcommand'"),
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


# ---- where the output goes ---------------------------------------------------

@pytest.fixture
def small_case(tmp_path):
    """A tiny 3-D problem and the CSV it gives, written to standard output."""
    make_error_files(tmp_path)
    t, q = tmp_path / "train.csv", tmp_path / "query.csv"
    q.write_text("1,2,3\n7,8,8\n")
    expected = run("knn", "-k", 2, t, q).stdout
    assert expected.startswith(b"2,1,2,0,")
    return tmp_path, t, q, expected


def listing(d):
    return sorted(p.name for p in d.iterdir())


@pytest.mark.parametrize("case", ["out is train", "out is query through a link", "svg is out",
                                  "svg is a new out", "stdout is query", "/dev/stdout is train"])
def test_an_output_that_is_an_input_or_the_other_output_is_refused(small_case, case):
    d, t, q, _ = small_case
    (d / "link.csv").symlink_to(q)
    (d / "old.csv").write_text("earlier\n")
    before = {p: p.read_bytes() for p in (t, q, d / "old.csv")}
    stdout = subprocess.PIPE
    args, names = {
        "out is train": (["--out", t], [f"--out {t}", f"TRAIN {t}"]),
        "out is query through a link": (["--out", d / "link.csv"], [f"--out {d / 'link.csv'}", f"QUERY {q}"]),
        "svg is out": (["--svg", d / "old.csv", "--out", d / "old.csv"], ["--out", "--svg", "old.csv"]),
        "svg is a new out": (["--svg", d / "new.csv", "--out", d / "." / "new.csv"], ["--out", "--svg", "new.csv"]),
        "stdout is query": ([], ["--out (standard output)", f"QUERY {q}"]),
        "/dev/stdout is train": (["--out", "/dev/stdout"], ["--out /dev/stdout", f"TRAIN {t}"]),
    }[case]
    if case == "stdout is query":
        stdout = open(q, "ab")
    elif case == "/dev/stdout is train":
        stdout = open(t, "ab")
    proc = subprocess.run([TOOL, "knn", "-k", "1", *map(str, args), str(t), str(q)],
                          stdout=stdout, stderr=subprocess.PIPE, timeout=60)
    err = proc.stderr.decode()
    assert proc.returncode == 1, err
    assert "is the same file as" in err and err.count("\n") == 1, err
    for name in names:
        assert name in err, f"{err!r} does not name {name!r}"
    for path, data in before.items():
        assert path.read_bytes() == data, f"{path.name} changed"
    assert "new.csv" not in listing(d)


def test_a_device_node_is_written_in_place_not_replaced(small_case):
    d, t, q, expected = small_case
    if os.geteuid() != 0:
        pytest.skip("mknod of a character device needs root")
    null, full = d / "null", d / "full"
    try:
        os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    except PermissionError:
        pytest.skip("this machine does not let root make device nodes")
    null.chmod(0o620)
    full.chmod(0o666)
    run("knn", "-k", 2, "--out", null, t, q)
    failed = run("knn", "-k", 2, "--out", full, t, q, check=False)
    assert failed.returncode == 1 and b"full: write error: No space left on device" in failed.stderr
    for node, minor, mode in [(null, 3, 0o620), (full, 7, 0o666)]:
        info = os.lstat(node)
        assert stat.S_ISCHR(info.st_mode) and os.minor(info.st_rdev) == minor, f"{node.name} was replaced"
        assert stat.S_IMODE(info.st_mode) == mode
    assert not [n for n in listing(d) if "tmp" in n]


def test_a_socket_is_refused_as_a_redirection_would_be_and_stays(small_case):
    d, t, q, expected = small_case
    path = d / "sock"
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        server.bind(str(path))
        proc = run("knn", "-k", 2, "--out", path, t, q, check=False)
        assert proc.returncode == 1
        assert proc.stderr == f"kdsearch: error: {path}: cannot write: No such device or address\n".encode()
        assert stat.S_ISSOCK(os.lstat(path).st_mode), "the socket was replaced"
    finally:
        server.close()


def test_a_fifo_is_written_in_place(small_case):
    d, t, q, expected = small_case
    fifo = d / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    run("knn", "-k", 2, "--out", fifo, t, q)
    reader.join(timeout=60)
    assert got == [expected]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO was replaced"


def test_a_symbolic_link_is_followed_and_stays(small_case):
    d, t, q, expected = small_case
    (d / "results").mkdir()
    target = d / "results" / "nn.csv"
    target.write_text("earlier\n")
    target.chmod(0o640)
    link = d / "nn.csv"
    link.symlink_to("results/nn.csv")
    chained = d / "chained.csv"
    chained.symlink_to("nn.csv")
    dangling = d / "dangling.csv"
    dangling.symlink_to("results/later.csv")
    for path in (link, chained, dangling):
        run("knn", "-k", 2, "--out", path, t, q)
        assert path.is_symlink() and path.read_bytes() == expected
    assert target.read_bytes() == expected and (d / "results" / "later.csv").read_bytes() == expected
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert listing(d / "results") == ["later.csv", "nn.csv"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o755, 0o2775])
def test_an_existing_file_keeps_its_permission_bits(small_case, mode):
    d, t, q, expected = small_case
    out = d / "nn.csv"
    out.write_text("earlier\n")
    out.chmod(mode)
    run("knn", "-k", 2, "--out", out, t, q)
    assert out.read_bytes() == expected
    assert stat.S_IMODE(out.stat().st_mode) == mode
    assert listing(d).count("nn.csv") == 1 and not [n for n in listing(d) if "tmp" in n]


def without_file_override():
    """Runs the child without the capabilities that let root write any file,
    so that permission bits bind it as they bind every other user."""
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 24, 1, 2
    for cap in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def test_a_file_the_user_may_not_write_is_refused(small_case):
    d, t, q, expected = small_case
    out = d / "readonly.csv"
    out.write_text("earlier\n")
    out.chmod(0o444)
    proc = subprocess.run([TOOL, "knn", "-k", "2", "--out", str(out), str(t), str(q)], capture_output=True,
                          preexec_fn=without_file_override, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr == f"kdsearch: error: {out}: cannot write: Permission denied\n".encode()
    assert out.read_text() == "earlier\n" and stat.S_IMODE(out.stat().st_mode) == 0o444
    assert not [n for n in listing(d) if "tmp" in n]
    # The same run may write the file once its owner allows it.
    out.chmod(0o644)
    proc = subprocess.run([TOOL, "knn", "-k", "2", "--out", str(out), str(t), str(q)], capture_output=True,
                          preexec_fn=without_file_override, timeout=60)
    assert proc.returncode == 0 and out.read_bytes() == expected


def test_dash_is_standard_input_and_standard_output(small_case):
    d, t, q, expected = small_case
    for args, stdin in [(["-", q], t), ([t, "-"], q), ([t, q, "--out", "-"], None)]:
        proc = subprocess.run([TOOL, "knn", "-k", "2", *map(str, args)], capture_output=True, timeout=60,
                              stdin=open(stdin, "rb") if stdin else subprocess.DEVNULL)
        assert proc.returncode == 0 and proc.stdout == expected, proc.stderr
    assert listing(d).count("-") == 0
    bad = subprocess.run([TOOL, "knn", "-k", "2", "-", str(q)], capture_output=True, stdin=subprocess.DEVNULL)
    assert bad.returncode == 1 and bad.stderr == b"kdsearch: error: standard input: the file is empty\n"


def makes_unnamed_files(directory):
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129),
                                        (signal.SIGKILL, -signal.SIGKILL)])
def test_a_signal_during_a_long_write_leaves_no_temporary_file(tmp_path, sig, status):
    # The picture is written (to a file not yet in place) before the
    # neighbours go to standard output; the tool is stopped while it waits
    # for this test to read them, so the picture is always pending then.
    if sig == signal.SIGKILL and not makes_unnamed_files(tmp_path):
        pytest.skip("no unnamed files here (O_TMPFILE): SIGKILL cannot be cleaned up after")
    rng = np.random.default_rng(SEED + 5)
    t = write_points(tmp_path / "train.npy", rng.random((2000, 2)), "npy-c-f8")
    q = write_points(tmp_path / "query.npy", rng.random((50000, 2)), "npy-c-f8")
    pictures = tmp_path / "pictures"
    pictures.mkdir()
    (pictures / "earlier.svg").write_text("earlier\n")
    for name in ("earlier.svg", "new.svg"):
        proc = subprocess.Popen([TOOL, "knn", "-k", "8", "--svg", str(pictures / name), str(t), str(q)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert proc.stdout.read(1) == b"8"
            proc.send_signal(sig)
            assert proc.wait(timeout=60) == status, proc.stderr.read()
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        assert listing(pictures) == ["earlier.svg"]
        assert (pictures / "earlier.svg").read_text() == "earlier\n"
    assert listing(tmp_path) == ["pictures", "query.npy", "train.npy"]


# ---- what is read ------------------------------------------------------------

def test_a_byte_order_mark_and_tiny_numbers_are_read_as_the_c_library_reads_them(tmp_path):
    plain = tmp_path / "plain.csv"
    plain.write_text("x,y\n0,1\n2,0\n0,0\n")
    odd = tmp_path / "odd.csv"
    odd.write_bytes("\ufeffx,y\n1e-999,1\n2,-1e-400\n0,0\n".encode("utf-8"))
    for precision in ([], ["--single"]):
        assert run("knn", "-k", 3, *precision, odd, odd).stdout == run("knn", "-k", 3, *precision, plain, plain).stdout
    # Below the smallest normal number the C library keeps the subnormal.
    sub = tmp_path / "sub.csv"
    sub.write_text("4.9e-324,0\n0,0\n")
    rows = parse_csv(run("knn", "-k", 2, "-p", 1, sub, sub).stdout.decode(), np.float64)
    assert rows[1][1][1] == 5e-324


def test_training_points_with_nan_or_inf_are_reported_once(tmp_path):
    train = tmp_path / "train.csv"
    rows = [f"{i},{i % 7}" for i in range(1000)]
    for r in (3, 500, 998):
        rows[r] = "nan,1"
    rows[10] = "inf,2"
    rows[11] = "-inf,nan"  # NaN wins: left out
    train.write_text("\n".join(rows) + "\n")
    query = tmp_path / "query.csv"
    query.write_text("5,5\n")
    proc = run("knn", "-k", 2, train, query)
    assert proc.stderr.decode() == ("kdsearch: 4 of 1000 training points hold NaN and are left out\n"
                                    "kdsearch: 1 of 1000 training points holds Inf; it is kept, at infinite "
                                    "distance from finite queries\n")
    assert proc.stdout.startswith(b"2,6,5,")
    # All but one left out: the search still names the points in the file's terms.
    train.write_text("nan,1\n1,1\nnan,2\n")
    proc = run("knn", "-k", 1, train, query)
    assert proc.stderr == b"kdsearch: 2 of 3 training points hold NaN and are left out\n"
    assert proc.stdout == b"1,2,5.656854249492381\n"


def test_default_thread_count_is_the_process_affinity():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two CPUs")
    proc = subprocess.Popen([TOOL, "demo", "--no-progress"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus[:2]))
    try:
        first = proc.stdout.readline().decode()
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    assert ", 2 threads" in first, first


def test_progress_names_every_phase(small_case):
    d, t, q, expected = small_case
    proc = run("knn", "-k", 2, "--progress", t, q)
    assert proc.stdout == expected
    err = proc.stderr.decode()
    phases = [line.split("\r")[-1].split()[0] for line in err.split("\n")[:-1]]
    assert phases == ["reading", "building", "searching", "writing"], err
    assert "2/2 queries" in err and "MB" in err
