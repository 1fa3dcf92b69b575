"""ParetoPBT's state file without a Ray cluster: a scripted controller drives
the scheduler's hooks with fake trials; a "kill" drops the scheduler and
builds a new one over the experiment directory, as Tuner.restore does."""

import errno
import hashlib
import logging
import os
from types import SimpleNamespace as NS
from urllib.parse import urlsplit

import numpy as np
import pytest

pytest.importorskip("ray.tune", reason="Ray Tune is not installed in this environment")

import ray.cloudpickle as cloudpickle  # noqa: E402
from ray_tune_helpers import FakeTrial  # noqa: E402

from kestrovane.integrations import ray_tune  # noqa: E402
from kestrovane.integrations.ray_tune import STATE_FILE, ParetoPBT  # noqa: E402
from kestrovane.storage import StoreError  # noqa: E402
from kestrovane.storage.states import StateTable  # noqa: E402
from storage_helpers import POSTGRES, fresh_url  # noqa: E402

METRICS = {"loss": "min", "acc": "max"}
IDS = [f"e5c1a_{i:05d}" for i in range(4)]


class Logged(ParetoPBT):
    def _decide(self, trial, by_id):
        decision = super()._decide(trial, by_id)
        self.log.append((decision.member_id, decision.action, decision.source, decision.upper))
        return decision


def new(metrics=METRICS, storage=None):
    return Logged(metrics, time_attr="training_iteration", perturbation_interval=2,
                  window=4, seed=7, hyperparam_mutations={"lr": [0.1, 0.2]}, log_config=False,
                  storage=storage)


def start(folder, metrics=METRICS, ids=IDS, finished=(), scheduler=None, storage=None):
    """A scheduler that the trials joined, as in a fresh run or a restore."""
    folder.mkdir(exist_ok=True)
    scheduler = new(metrics, storage) if scheduler is None else scheduler
    scheduler.log = []
    trials = {t: FakeTrial(t, folder, "TERMINATED" if t in finished else "RUNNING") for t in ids}
    controller = NS(search_alg=None, trials=trials, get_trials=lambda: list(trials.values()),
                    _schedule_trial_save=lambda trial, result: "ckpt",
                    pause_trial=lambda trial, should_checkpoint: None)
    for trial in trials.values():
        scheduler.on_trial_add(controller, trial)
    return scheduler, controller


def script(ids=IDS, n=14):
    """Results in a shuffled order; trial 1 stops at step 9; trial 3 diverges at 5 and
    reports a bool at 6, so that it is still diverged at its perturbation step."""
    rng = np.random.default_rng(0)
    last, steps, events = dict.fromkeys(ids, n) | {ids[1]: 9}, dict.fromkeys(ids, 0), []
    while any(steps[t] < last[t] for t in ids):
        tid = str(rng.choice([t for t in ids if steps[t] < last[t]]))
        steps[tid] += 1
        q, odd = ids.index(tid) + rng.normal(0, 0.3), steps[tid] if tid == ids[3] else 0
        events.append((tid, {"training_iteration": steps[tid], "ms": q,
                             "loss": float("nan") if odd == 5 else q,
                             "acc": True if odd == 6 else np.float32(-q)}))
        if steps[tid] == last[tid] < n:
            events.append((tid, None))
    return events


def play(scheduler, controller, event):
    trial = controller.trials[event[0]]
    if event[1] is None:
        trial.status = "TERMINATED"
        scheduler.on_trial_complete(controller, trial, {})
    else:
        scheduler.on_trial_result(controller, trial, dict(event[1]))


@pytest.fixture
def every_result(monkeypatch):
    monkeypatch.setattr(ray_tune, "_SAVE_INTERVAL_S", 0.0)
    monkeypatch.setattr(os, "fsync", lambda fd: None)   # content, not durability, is tested


@pytest.mark.parametrize("kind", ["file", "sqlite"] + (["postgresql"] if POSTGRES else []))
def test_a_restore_after_any_result_decides_as_an_uninterrupted_run(tmp_path, every_result,
                                                                    kind, monkeypatch):
    # A store keeps the state instead of the experiment directory, and the
    # scheduler is restored as from tuner.pkl: pickled, with no connection.
    url = None if kind == "file" else fresh_url(kind, tmp_path)
    if kind == "postgresql":
        monkeypatch.setenv("PGPASSWORD", urlsplit(POSTGRES).password)
    events = script()
    whole, controller = start(tmp_path / "whole", storage=url)
    for event in events:
        play(whole, controller, event)
    assert whole.exploits[0][0] == IDS[3]        # the diverged trial's repair
    log, finished = [], set()                    # killed and restored after every event
    for event in events:
        unpickled = cloudpickle.loads(cloudpickle.dumps(new(storage=url)))
        scheduler, controller = start(tmp_path / "killed", finished=finished,
                                      scheduler=unpickled)
        play(scheduler, controller, event)
        log += scheduler.log
        finished |= {event[0]} if event[1] is None else set()
    assert log == whole.log and scheduler.exploits == whole.exploits
    if url is None:
        assert scheduler.restored_from == str(tmp_path / "killed" / STATE_FILE)
        return
    assert scheduler.restored_from == f"{StateTable(url).url} (state 'killed')"
    assert not list(tmp_path.glob(f"*/{STATE_FILE}"))
    assert StateTable(url).names() == ["killed", "whole"]


def test_a_store_is_checked_at_once_and_an_unreadable_one_stops_the_restore(tmp_path,
                                                                           every_result):
    hidden = "postgresql://kv:s3cret@127.0.0.1:1/db"     # nothing listens on port 1
    with pytest.raises(StoreError) as caught:
        new(storage=hidden)
    assert "s3cret" not in str(caught.value)   # also when psycopg is missing
    with pytest.raises(TypeError, match="storage must be a store URL"):
        new(storage=tmp_path)
    # tuner.pkl keeps no password; a restore that cannot read the store
    # stops rather than start afresh and later overwrite the state.
    assert b"s3cret" not in cloudpickle.dumps(StateTable(hidden))
    url = f"sqlite:///{tmp_path / 'pbt.db'}"
    scheduler, controller = start(tmp_path / "run", storage=url)
    for event in script()[:6]:
        play(scheduler, controller, event)
    pickled = cloudpickle.dumps(scheduler)
    scheduler._states.close()
    for name in ("pbt.db-wal", "pbt.db-shm"):
        (tmp_path / name).unlink(missing_ok=True)
    (tmp_path / "pbt.db").write_bytes(b"not a database" * 100)
    with pytest.raises(RuntimeError, match="cannot read its state from .*pbt.db"):
        start(tmp_path / "run", scheduler=cloudpickle.loads(pickled))


def test_an_unusable_state_in_a_store_is_kept_aside_and_failed_writes_told(
        tmp_path, caplog, every_result, monkeypatch):
    url = f"sqlite:///{tmp_path / 'pbt.db'}"
    writer, controller = start(tmp_path / "run", storage=url)
    for event in script()[:12]:
        play(writer, controller, event)
    table = StateTable(url)
    table.write("run", table.read("run")[:-3] + b"xx\n")
    caplog.set_level(logging.WARNING, logger=ray_tune.__name__)
    scheduler, controller = start(tmp_path / "run", storage=url)
    assert scheduler.restored_from is None and "checksum" in caplog.records[0].getMessage()
    assert [n.split("-")[0] for n in table.names()] == ["run.damaged"]
    def gone(*args):
        raise StoreError("gone")
    monkeypatch.setattr(StateTable, "write", gone)   # told once, the run goes on
    for event in script()[:4]:
        play(scheduler, controller, event)
    said = [r.getMessage() for r in caplog.records[1:]]
    assert len(said) == 1 and "could not write its state to" in said[0] and "gone" in said[0]


def test_a_scheduler_pickled_by_the_earlier_version_runs_as_a_new_one(tmp_path, every_result):
    # tuner.pkl holds the scheduler before any trial joined; the earlier
    # version kept PBT's settings in Ray's attributes only.
    ours = ("_pbt", "_sign", "_trials", "_standing", "_checkpoints", "_warned")
    earlier = {k: v for k, v in new().__getstate__().items() if k not in ours}
    unpickled = cloudpickle.loads(cloudpickle.dumps(earlier))
    scheduler = Logged.__new__(Logged)
    scheduler.__setstate__(unpickled)
    runs = [start(tmp_path / "new"), start(tmp_path / "earlier", scheduler=scheduler)]
    for event in script():
        for run in runs:
            play(*run, event)
    (fresh, _), (resumed, _) = runs
    assert resumed.log == fresh.log and resumed.exploits == fresh.exploits
    assert resumed._pbt == fresh._pbt


def test_results_are_written_within_the_interval(tmp_path, monkeypatch):
    now = [100.0]
    monkeypatch.setattr(ray_tune, "_clock", lambda: now[0])
    scheduler, controller = start(tmp_path)
    first, second = script()[:2]
    play(scheduler, controller, first)           # the first write is due at once
    play(scheduler, controller, second)          # less than a second later: not yet
    assert start(tmp_path)[0].population.members == (first[0],)
    now[0] += 1.0
    scheduler.choose_trial_to_run(controller)    # Tune's loop: now it is due
    assert start(tmp_path)[0].population.members == (first[0], second[0])


def sealed(change):
    def spoil(data):
        state = cloudpickle.loads(data)
        change(state)
        payload = cloudpickle.dumps(state)
        return payload + ray_tune._SEAL + hashlib.sha256(payload).hexdigest().encode() + b"\n"
    return spoil


HOSTILE = {   # how the file is spoilt or whose it is -> the kept copy's name, the reason
    "truncated": (lambda d: d[:len(d) // 2], "damaged", "does not unpickle"),
    "empty": (lambda d: b"", "damaged", "empty"),
    "random bytes": (lambda d: np.random.default_rng(1).bytes(500), "damaged", "unpickle"),
    "a flipped byte": (lambda d: d[:300] + bytes([d[300] ^ 1]) + d[301:], "damaged",
                       "checksum does not match"),
    "a missing key": (sealed(lambda s: s.pop("held")), "damaged", "lacks held"),
    "a malformed trial": (sealed(lambda s: s["trials"].update({IDS[0]: ("x",)})), "damaged",
                          f"entry of trial {IDS[0]!r} is not 5 values"),
    "a future format": (sealed(lambda s: s.update(format=99)), "damaged", "format is 99"),
    "other metrics": ({"loss": "min", "acc": "max", "ms": "min"}, "foreign", "metrics are"),
    "the metrics in another order": ({"acc": "max", "loss": "min"}, "foreign", "metrics are"),
    "another direction": ({"loss": "min", "acc": "min"}, "foreign", "acc (min)"),
    "other trial ids": ([f"0f3b2_{i:05d}" for i in range(4)], "foreign", "none of its 4"),
}


@pytest.mark.parametrize("how", HOSTILE)
def test_an_unusable_file_is_kept_aside_and_the_run_starts_afresh(tmp_path, caplog,
                                                                   every_result, how):
    spoil, kind, reason = HOSTILE[how]
    own = {} if callable(spoil) else {"ids" if isinstance(spoil, list) else "metrics": spoil}
    writer, controller = start(tmp_path, **own)
    for event in script(own.get("ids", IDS))[:12]:
        play(writer, controller, event)
    path = tmp_path / STATE_FILE
    path.write_bytes(spoil(path.read_bytes()) if callable(spoil) else path.read_bytes())
    bad = path.read_bytes()
    caplog.set_level(logging.DEBUG, logger=ray_tune.__name__)
    scheduler, controller = start(tmp_path)      # every trial joins: Ray's restore goes on
    said = [r for r in caplog.records if r.name == ray_tune.__name__]
    assert len(said) == 1 and said[0].levelno == logging.WARNING
    assert str(path) in said[0].getMessage() and reason in said[0].getMessage()
    assert [p.read_bytes() for p in tmp_path.glob(f"{STATE_FILE}.{kind}-*")] == [bad]
    assert scheduler.restored_from is None and not scheduler.population.members
    for event in script()[:4]:
        play(scheduler, controller, event)
    assert start(tmp_path)[0].restored_from == str(path)   # written anew


def test_failed_writes_are_told_once_per_errno_and_the_run_goes_on(tmp_path, caplog,
                                                                    monkeypatch):
    failure = [None]

    def fsync(fd):
        if failure[0]:
            raise OSError(failure[0], os.strerror(failure[0]))
    monkeypatch.setattr(ray_tune, "_SAVE_INTERVAL_S", 0.0)
    monkeypatch.setattr(os, "fsync", fsync)
    caplog.set_level(logging.WARNING, logger=ray_tune.__name__)
    scheduler, controller = start(tmp_path)
    events = iter(script())
    for failure[0] in [errno.ENOSPC] * 3 + [errno.EACCES, errno.ENOSPC, None, errno.ENOSPC]:
        play(scheduler, controller, next(events))
    said = [r.getMessage() for r in caplog.records]
    assert len(said) == 4 and all(str(tmp_path / STATE_FILE) in m for m in said)
    assert "No space left" in said[0] and "Permission denied" in said[1]
    assert "again" in said[2] and "No space left" in said[3]
    assert os.listdir(tmp_path) == [STATE_FILE]   # no part-written file left behind
