"""kestrovane.storage: a stored population decides as the in-memory one,
every change is one transaction, and a store holds one population.

Each test runs on SQLite, and on PostgreSQL when KESTROVANE_TEST_POSTGRES
names a server (make test-storage); KESTROVANE_TEST_STORAGE_LOAD sets the
workers and reports of the test with many processes."""

from __future__ import annotations

import multiprocessing
import os
import pickle
import signal
import sqlite3
import stat
import time
import tomllib
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from kestrovane.pbt import MonteCarloRule, ParetoRule, Population
from kestrovane.storage import StoredPopulation, StoreError, StoreMismatch
from kestrovane.storage.url import parse, redacted
from storage_helpers import POSTGRES, Stalling, fresh_url, replay_mismatches, stall, work

KINDS = ["sqlite"] + (["postgresql"] if POSTGRES else [])
LOAD = tuple(int(x) for x in os.environ.get("KESTROVANE_TEST_STORAGE_LOAD", "4x60").split("x"))


@pytest.fixture(params=KINDS)
def url(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    return fresh_url(request.param, tmp_path)


def both(url: str, **settings: Any) -> tuple[StoredPopulation[Any], Population[Any]]:
    objectives = settings.pop("objectives", ["loss", "acc"])
    settings.setdefault("maximize", ["acc"])
    return (StoredPopulation(url, objectives, **settings),
            Population[Any](objectives, **settings))


def test_the_same_calls_decide_as_in_memory(url: str) -> None:
    # Reports, decisions with and without sources, dry runs, restarts,
    # departures and joins, in one seeded order; every decision and its
    # detail must match, and a reopened store goes on the same.
    stored, pop = both(url, seed=11, window=5, min_reports=2, percentile=0.3)
    rng = np.random.default_rng(5)
    names: list[Any] = ["a", "b", "c", 4, 5, "6"]
    for i in range(240):
        m = names[int(rng.integers(len(names)))]
        scores = rng.normal(size=2).tolist()
        for p in (stored, pop):
            p.report(m, scores, time=1.7e9 + i / 7)  # times round-trip exactly too
        sources = None if rng.random() < 0.7 else set(names[:3])
        commit = bool(rng.random() < 0.8)
        a, b = (p.decide(m, sources=sources, commit=commit) for p in (stored, pop))
        assert (a.action, a.source, a.upper, a.detail) == (b.action, b.source, b.upper, b.detail)
        if not commit:  # the dry run repeats
            assert stored.decide(m, sources=sources, commit=False) == pop.decide(
                m, sources=sources, commit=False)
        roll = rng.random()
        if roll < 0.03:
            stored.restart(m), pop.restart(m)
        elif roll < 0.05:
            stored.leave(m), pop.leave(m)
            stored.join(m), pop.join(m)
        if i == 120:
            stored.close()
            stored = StoredPopulation.open(url)
    assert stored.members == pop.members
    for m in pop.members:
        assert stored.reports(m) == pop.reports(m)
        np.testing.assert_array_equal(stored.evaluations(m), pop.evaluations(m))
        np.testing.assert_array_equal(stored.steps(m), pop.steps(m))
        np.testing.assert_array_equal(stored.times(m), pop.times(m))
    kept, mine = stored.snapshot().__getstate__(), pop.__getstate__()
    for field in ("_selections", "_dry_runs", "_last_steps", "_evaluations", "_stamps"):
        assert kept[field] == mine[field], field
    assert replay_mismatches(stored)[1] == []


def test_two_connections_share_one_population(url: str) -> None:
    # Two hosts, as two connections: each sees the other's changes at once.
    first, pop = both(url, seed=2, policy=ParetoRule())
    second = StoredPopulation.open(url, policy=ParetoRule())
    rng = np.random.default_rng(1)
    for i in range(60):
        host, m = (first, second)[i % 2], f"m{i % 5}"
        scores = rng.normal(size=2).tolist()
        host.report(m, scores, time=float(i))
        pop.report(m, scores, time=float(i))
        assert host.decide(m) == pop.decide(m)
    assert first.members == second.members == pop.members


def test_a_failed_change_leaves_the_store_as_it_was(url: str) -> None:
    stored = StoredPopulation(url, ["loss", "acc"], policy=_SelfCopy())
    for i in range(3):
        for m in ("a", "b"):
            stored.report(m, [i, i])
    stored.decide("a", commit=False)  # a dry run kept
    before = stored.snapshot().__getstate__()
    with pytest.raises(ValueError, match="not finite"):
        stored.report("a", [float("nan"), 0.0])
    with pytest.raises(ValueError, match="not finite"):   # joined, then refused: undone
        stored.report("new", [float("nan"), 0.0])
    with pytest.raises(ValueError, match="must be greater"):
        stored.report("a", [0.0, 0.0], step=1)
    with pytest.raises(KeyError, match="'z' is not a member"):
        stored.decide("z")
    with pytest.raises(KeyError, match="'z' is not a member"):
        stored.leave("z")
    with pytest.raises(TypeError, match="a stored member id is a str or an int"):
        stored.report(("a", 1), [0.0, 0.0])  # type: ignore[arg-type]
    _SelfCopy.broken = True
    try:
        with pytest.raises(ValueError, match="source=1, the row of the deciding member 'b'"):
            stored.decide("b")
    finally:
        _SelfCopy.broken = False
    with pytest.raises(StoreError, match=r"decides with policy test_storage\._SelfCopy; open "
                                         r"it with that policy"):
        StoredPopulation.open(url).decide("b")  # its policy is not one it can name
    after = stored.snapshot().__getstate__()
    for field in ("_selections", "_evaluations", "_stamps", "_last_steps", "_dry_runs"):
        assert after[field] == before[field], field
    assert before["_dry_runs"]
    assert "z" not in stored and "a" in stored and len(stored) == 2


class _SelfCopy:
    """MonteCarloRule until `broken`: then it names the deciding member."""

    broken = False

    def __call__(self, evidence: Any, /) -> Any:
        from kestrovane.pbt import Verdict
        if self.broken:
            return Verdict(evidence.member, False)
        return MonteCarloRule()(evidence)


def test_a_policy_may_read_but_not_change_its_store(url: str) -> None:
    seen: list[int] = []

    def policy(evidence: Any) -> Any:
        seen.append(inside.reports("a"))
        inside.report("b", [0.0, 0.0])
        raise AssertionError("unreachable")

    stored = inside = StoredPopulation(url, ["loss", "acc"], policy=policy)
    for m in ("a", "b", "a", "b"):
        stored.report(m, [1.0, 2.0])
    with pytest.raises(RuntimeError, match="from inside the decision"):
        stored.decide("a")
    assert seen == [2] and stored.reports("b") == 2


def test_a_store_holds_one_population(url: str, tmp_path: Path) -> None:
    StoredPopulation(url, ["loss", "acc"], maximize=["acc"], window=6, seed=4)
    for settings, field in [({"objectives": ["loss"], "maximize": None}, "objectives"),
                            ({"maximize": ["loss"]}, "maximize"),
                            ({"window": 7}, "window"),
                            ({"min_reports": 3}, "min_reports"),
                            ({"percentile": 0.5}, "percentile"),
                            ({"seed": 5}, "seed")]:
        given = {"objectives": ["loss", "acc"], "maximize": ["acc"], "window": 6, "seed": 4,
                 **settings}
        with pytest.raises(StoreMismatch, match=f"holds a population with {field} "):
            StoredPopulation(url, given.pop("objectives"), **given)
    for other in (ParetoRule(), MonteCarloRule(n_samples=256)):
        with pytest.raises(StoreMismatch, match=r"decides with policy .*MonteCarloRule\(n_samp"):
            StoredPopulation.open(url, policy=other)
    resumed = StoredPopulation(url, ["loss", "acc"], maximize=["acc"], window=6, seed=None)
    assert (resumed.seed, resumed.window, resumed.maximize) == (4, 6, (False, True))
    (tmp_path / "empty").mkdir()
    with pytest.raises(StoreError, match="there is no store .*empty/pbt.db: no such file"):
        StoredPopulation.open(fresh_url("sqlite", tmp_path / "empty"))
    assert not (tmp_path / "empty" / "pbt.db").exists()
    sqlite3.connect(tmp_path / "empty" / "pbt.db").close()
    with pytest.raises(StoreError, match="holds no population"):
        StoredPopulation.open(fresh_url("sqlite", tmp_path / "empty"))


def test_a_store_of_another_format_is_refused(tmp_path: Path) -> None:
    url = fresh_url("sqlite", tmp_path)
    StoredPopulation(url, ["loss"])
    with sqlite3.connect(tmp_path / "pbt.db") as conn:
        conn.execute("UPDATE kestrovane_population SET format = 9, writer = '7.0.0'")
    with pytest.raises(StoreError, match=r"written by kestrovane 7\.0\.0 in store format 9; "
                                         r"this kestrovane \(.*\) reads format 1"):
        StoredPopulation.open(url)


def test_names_and_ids_are_data(url: str) -> None:
    hostile = "x'); DROP TABLE kestrovane_reports; --"
    stored = StoredPopulation(url, [hostile, 'y" --'])
    stored.report(hostile, {hostile: 1.0, 'y" --': 2.0})
    stored.report(1, [3.0, 4.0])
    stored.report("1", [5.0, 6.0])  # not member 1
    assert stored.members == (hostile, 1, "1")
    assert StoredPopulation.open(url).objectives == (hostile, 'y" --')
    assert stored.evaluations("1").tolist() == [[5.0, 6.0]]


def test_the_sqlite_file_is_its_users_only(tmp_path: Path) -> None:
    old = os.umask(0)
    try:
        stored = StoredPopulation(fresh_url("sqlite", tmp_path), ["loss"])
        stored.report("a", 1.0)
    finally:
        os.umask(old)
    for name in ("pbt.db", "pbt.db-wal", "pbt.db-shm"):
        assert stat.S_IMODE((tmp_path / name).stat().st_mode) == 0o600, name


def test_a_password_is_never_shown(monkeypatch: pytest.MonkeyPatch) -> None:
    url = "postgresql://kv:s3cr%40t@127.0.0.1:1/db?sslmode=disable"
    assert "s3cr" not in redacted(url) and "kv:***@" in redacted(url)
    assert "s3cr" not in redacted("postgresql://h/db?user=kv&password=s3cret")
    assert "s3cr" not in repr(parse(url))
    # What a pickle carries: the URL with no password at all (not "***",
    # which libpq would send as one).
    for given, left in ((url, "postgresql://kv@127.0.0.1:1/db?sslmode=disable"),
                        ("postgresql://h/db?password=s3cret", "postgresql://h/db"),
                        ("postgresql://h/db?password=s3cret&user=kv", "postgresql://h/db?user=kv"),
                        ("postgresql://h/db?user=kv&password=s3cret", "postgresql://h/db?user=kv")):
        portable = parse(given).portable()
        assert (portable.secret, portable.without_password) == (left, True)
        assert portable.shown == parse(given).shown
    assert parse("postgresql://kv@h/db").portable().without_password is False
    pytest.importorskip("psycopg")
    with pytest.raises(StoreError) as caught:  # nothing listens on port 1
        StoredPopulation(url, ["loss"])
    assert "s3cr" not in str(caught.value) and caught.value.__cause__ is None
    assert caught.value.__context__ is None or "s3cr" not in str(caught.value.__context__)
    # The driver's own messages may quote what it was given.
    import psycopg

    def quoting(conninfo: str, **options: Any) -> None:
        raise psycopg.OperationalError(f"cannot use {conninfo}")
    monkeypatch.setattr(psycopg, "connect", quoting)
    with pytest.raises(StoreError) as caught:
        StoredPopulation(url, ["loss"])
    assert "s3cr" not in str(caught.value) and "kv:***@127.0.0.1" in str(caught.value)
    for wrong in ("mysql://kv:s3cret@h/db", "sqlite://pbt.db", "sqlite:///:memory:"):
        with pytest.raises(StoreError) as caught:
            parse(wrong)
        assert "s3cret" not in str(caught.value)


def test_workers_in_processes_lose_no_report(url: str) -> None:
    workers, reports = LOAD
    StoredPopulation(url, ["loss", "acc"], maximize=["acc"], seed=9, window=4)
    ctx = multiprocessing.get_context("spawn")
    stored = StoredPopulation.open(url)
    with ctx.Pool(workers) as pool:
        running = pool.starmap_async(work, [(url, f"w{i}", reports, i) for i in range(workers)])
        while not running.ready():
            # Each read is one snapshot: a state read half before and half
            # after another worker's change would not restore.
            stored.snapshot()
            time.sleep(0.01)
        done = running.get()
    changes = stored.history()
    assert sum(done) == workers * reports
    assert sum(c.kind == "report" for c in changes) == workers * reports
    decided, wrong = replay_mismatches(stored)
    assert decided == workers * reports and wrong == []
    # Each seed of the counter went to one decision: none decided twice on one.
    numbers = sorted(c.number for c in changes if c.kind == "decide" and c.number is not None)
    assert numbers == list(range(stored.snapshot().__getstate__()["_selections"]))
    replaced = [c for c in changes if c.kind == "decide" and c.action == "replace"]
    assert replaced, "no member was replaced: the run tests too little"


def test_a_worker_killed_inside_its_transaction_loses_only_that(url: str,
                                                               tmp_path: Path) -> None:
    policy = Stalling(str(tmp_path / "stall"), str(tmp_path / "stalled"))
    stored = StoredPopulation(url, ["loss", "acc"], policy=policy)
    for m in ("a", "b", "a", "b"):
        stored.report(m, [1.0, 2.0])
    stored.decide("a")
    before = stored.snapshot().__getstate__()
    Path(policy.trigger).touch()
    child = multiprocessing.get_context("spawn").Process(target=stall, args=(url, policy))
    child.start()
    deadline = time.monotonic() + 60
    while not Path(policy.marker).exists():
        assert time.monotonic() < deadline and child.is_alive(), "the worker never stalled"
        time.sleep(0.05)
    os.kill(child.pid, signal.SIGKILL)  # inside the decision's transaction
    child.join()
    Path(policy.trigger).unlink()
    after = stored.snapshot().__getstate__()
    assert after["_selections"] == before["_selections"]
    assert len(after["_evaluations"]["killed"]) == 2  # its committed reports stay
    stored.report("b", [0.5, 0.5])  # the lock is free again
    assert stored.decide("killed").member_id == "killed"
    assert [c.kind for c in stored.history()][-4:] == ["report", "report", "report", "decide"]


def test_show_prints_the_members_and_draws_the_fronts(tmp_path: Path,
                                                      capsys: pytest.CaptureFixture[str],
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("matplotlib")
    from kestrovane.storage.command import EXIT_STORE, main

    url = fresh_url("sqlite", tmp_path)
    stored = StoredPopulation(url, ["loss", "acc"], maximize=["acc"], window=3)
    rng = np.random.default_rng(3)
    for i in range(40):
        m = f"m{i % 4}"
        stored.report(m, rng.normal(size=2).tolist(), step=10 * (i // 4 + 1))
        stored.decide(m, commit=i != 39)
    assert main(["show", url, "--plot", str(tmp_path / "fronts.png")]) == 0
    out = capsys.readouterr().out
    assert "objectives loss (-), acc (+); window 3" in out and "40 reports, 40 decisions" in out
    assert "P(front)" in out
    rows = {line.split()[0]: line for line in out.splitlines() if line.startswith("'m")}
    assert list(rows) == ["'m0'", "'m1'", "'m2'", "'m3'"]
    assert rows["'m3'"].endswith("(dry run)") and " 100 " in rows["'m3'"]
    assert (tmp_path / "fronts.png").read_bytes()[:4] == b"\x89PNG"
    assert main(["show", f"sqlite:///{tmp_path / 'none.db'}"]) == EXIT_STORE
    assert "there is no store" in capsys.readouterr().err
    def interrupted(url: str) -> None:
        raise KeyboardInterrupt
    monkeypatch.setattr(StoredPopulation, "open", interrupted)
    assert main(["show", url]) == 130 and "interrupted" in capsys.readouterr().err
    scripts = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text())
    assert scripts["project"]["scripts"]["kestrovane-pbt"] == "kestrovane.storage.command:main"


@pytest.mark.skipif(not POSTGRES, reason="needs a PostgreSQL server (make test-storage)")
def test_a_real_servers_password_is_never_shown(tmp_path: Path,
                                                monkeypatch: pytest.MonkeyPatch) -> None:
    from urllib.parse import urlsplit

    assert POSTGRES is not None
    password = urlsplit(POSTGRES).password
    assert password
    wrong = POSTGRES.replace(f":{password}@", ":wr0ngPassw0rd@")
    with pytest.raises(StoreError, match="password authentication failed") as caught:
        StoredPopulation(wrong, ["loss"])
    assert "wr0ngPassw0rd" not in str(caught.value) and ":***@" in str(caught.value)
    stored = StoredPopulation(fresh_url("postgresql", tmp_path), ["loss"])
    assert password not in repr(stored) + stored.url + str(stored.history())
    # A pickle may reach a file: it keeps no password, and its copy finds
    # one where libpq looks, or says where to put it.
    pickled = pickle.dumps(stored)
    assert password.encode() not in pickled
    monkeypatch.delenv("PGPASSWORD", raising=False)
    monkeypatch.setenv("PGPASSFILE", str(tmp_path / "none"))
    with pytest.raises(StoreError, match="keeps no password: give it .* PGPASSWORD"):
        pickle.loads(pickled)
    monkeypatch.setenv("PGPASSWORD", password)
    assert pickle.loads(pickled).objectives == ("loss",)


def test_a_population_crosses_into_other_processes(url: str,
                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    # Forked, the child opens a connection of its own (sharing the parent's
    # would interleave two processes' transactions on it); pickled, the copy
    # opens the store again with the same policy (and the password from
    # where libpq looks: a pickle keeps none).
    if POSTGRES:
        from urllib.parse import urlsplit

        monkeypatch.setenv("PGPASSWORD", urlsplit(POSTGRES).password or "")
    stored = StoredPopulation(url, ["loss"], policy=ParetoRule())
    stored.report("parent", 1.0)
    child = multiprocessing.get_context("fork").Process(target=stored.report,
                                                        args=("child", 2.0))
    child.start()
    child.join()
    assert child.exitcode == 0
    stored.report("parent", 3.0)
    copy = pickle.loads(pickle.dumps(stored))
    assert copy.members == ("parent", "child") and copy.policy == ParetoRule()
    assert copy.evaluations("parent").ravel().tolist() == [1.0, 3.0]


@pytest.mark.skipif(not POSTGRES, reason="needs a PostgreSQL server (make test-storage)")
def test_a_lost_connection_is_made_again(tmp_path: Path) -> None:
    import psycopg

    assert POSTGRES is not None
    stored = StoredPopulation(fresh_url("postgresql", tmp_path), ["loss"])
    stored.report("a", 1.0)
    with psycopg.connect(POSTGRES, autocommit=True) as admin:
        pid = stored._db._conn.info.backend_pid  # type: ignore[attr-defined]
        admin.execute("SELECT pg_terminate_backend(%s)", (pid,))
    with pytest.raises(psycopg.OperationalError):
        stored.report("a", 2.0)  # lost with its connection: not half written
    stored.report("a", 3.0)
    assert stored.evaluations("a").ravel().tolist() == [1.0, 3.0]
