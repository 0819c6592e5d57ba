#!/usr/bin/python3
"""A stand-in for the research worker, for tests only.

It opens the app's database file as a separate process, with its own SQLite
connection, and writes what the worker writes: heartbeats, the profile and
summary, hypotheses with scores and evidence, probes on ladder rungs, a choice
slate, and the answers to probes. Commands arrive as JSON lines on stdin; one
JSON line per command goes to stdout. The "run" command ticks repeatedly until
stdin closes, so a test can act on the database while the worker writes.
"""
import json
import sqlite3
import sys
import threading

NOW = "strftime('%Y-%m-%dT%H:%M:%fZ','now')"


def connect(path):
    db = sqlite3.connect(path, timeout=15, isolation_level=None)
    db.execute("PRAGMA foreign_keys = ON")
    db.execute("PRAGMA journal_mode = WAL")
    return db


class Worker:
    def __init__(self, path):
        self.db = connect(path)

    def tx(self, fn):
        self.db.execute("BEGIN IMMEDIATE")
        try:
            out = fn(self.db)
            self.db.execute("COMMIT")
            return out
        except BaseException:
            self.db.execute("ROLLBACK")
            raise

    # ---- single writes

    def heartbeat(self, c):
        at = c.get("at")
        self.tx(lambda db: db.execute(
            f"UPDATE calls SET worker_alive_at = COALESCE(?, {NOW}) WHERE id = ?", (at, c["call"])))

    def profile(self, c):
        self.tx(lambda db: db.execute("UPDATE calls SET profile_json = ? WHERE id = ?",
                                      (json.dumps(c["profile"]), c["call"])))

    def summary(self, c):
        self.tx(lambda db: db.execute("UPDATE calls SET session_summary = ? WHERE id = ?", (c["text"], c["call"])))

    def slate(self, c):
        text = c["raw"] if "raw" in c else json.dumps(c["slate"])
        self.tx(lambda db: db.execute(
            "UPDATE calls SET choice_slate_json = ?, choice_slate_batch_id = ? WHERE id = ?",
            (text, c.get("batch"), c["call"])))

    def hypothesis(self, c):
        def write(db):
            cur = db.execute(
                "INSERT INTO hypotheses (call_id, batch_hypothesis_id, text, priority, score, status, evidence_count) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                (c["call"], c.get("parent"), c["text"], c.get("priority", 5), c.get("score", 0.0),
                 c.get("status", "open"), c.get("evidenceCount", 0)))
            return cur.lastrowid
        return self.tx(write)

    def evidence(self, c):
        return self.tx(lambda db: self.apply_evidence(db, c))

    def apply_evidence(self, db, c):
        """One delta: the evidence row, the clamped score, the status and the count, on
        the call hypothesis and on its project parent."""
        hid, delta = c["hypothesis"], c["delta"]
        before, parent = db.execute(
            "SELECT score, batch_hypothesis_id FROM hypotheses WHERE id = ?", (hid,)).fetchone()
        after = max(-1.0, min(1.0, before + delta))
        cur = db.execute(
            "INSERT INTO hypothesis_evidence (hypothesis_id, probe_id, batch_id, quote, delta, reasoning, "
            f"score_before, score_after, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, {NOW}))",
            (hid, c.get("probe"), c["batch"], c.get("quote", ""), delta, c.get("reasoning", ""), before, after,
             c.get("at")))
        self.rescore(db, "hypotheses", hid, delta)
        if parent is not None:
            self.rescore(db, "batch_hypotheses", parent, delta)
        return cur.lastrowid

    @staticmethod
    def rescore(db, table, rid, delta):
        db.execute(
            f"UPDATE {table} SET score = MAX(-1.0, MIN(1.0, score + ?)), evidence_count = evidence_count + 1, "
            f"updated_at = {NOW} WHERE id = ?", (delta, rid))
        db.execute(
            f"UPDATE {table} SET status = CASE WHEN score >= 0.7 THEN 'confirmed' WHEN score <= -0.7 THEN 'refuted' "
            "ELSE 'open' END WHERE id = ? AND status <> 'archived'", (rid,))

    def probe(self, c):
        def write(db):
            cur = db.execute(
                "INSERT INTO probes (call_id, hypothesis_id, source, text, rationale, importance, probe_group_id, "
                "variant_index, validation_status, rung_index, parent_probe_id, status, committed_at, "
                "asked_in_batch_id, dismissed_reason, created_at, updated_at) VALUES "
                f"(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CASE WHEN ? THEN {NOW} END, ?, ?, "
                f"COALESCE(?, {NOW}), COALESCE(?, {NOW}))",
                (c["call"], c.get("hypothesis"), c.get("source", "system"), c["text"], c.get("rationale", ""),
                 c.get("importance", 0.5), c.get("group"), c.get("variant", 0), c.get("validation", "valid"),
                 c.get("rung", 0), c.get("parent"), c.get("status", "pending"), c.get("committed", False),
                 c.get("batch"), c.get("reason"), c.get("at"), c.get("at")))
            return cur.lastrowid
        return self.tx(write)

    def answer(self, c):
        self.tx(lambda db: db.execute(
            f"UPDATE probes SET status = 'answered', answered_at = {NOW}, answered_in_batch_id = ?, "
            f"answered_via = ?, answer_confidence = 0.9, updated_at = {NOW} WHERE id = ?",
            (c.get("batch"), c.get("via", "auto"), c["probe"])))

    def dismiss(self, c):
        self.tx(lambda db: db.execute(
            f"UPDATE probes SET status = 'dismissed', dismissed_reason = ?, updated_at = COALESCE(?, {NOW}) "
            "WHERE id = ?", (c["reason"], c.get("at"), c["probe"])))

    def live_help(self, c):
        """What the worker offers in a live interview, for the call that is active now:
        a hypothesis, scored by the call's newest line quoted as its evidence, and the
        first question to test it. Answers the ids written."""
        def write(db):
            row = db.execute(
                "SELECT c.id, b.id, b.text FROM calls c JOIN batches b ON b.call_id = c.id WHERE c.status = 'active' "
                "ORDER BY c.id DESC, b.created_at DESC, b.id DESC LIMIT 1").fetchone()
            if not row:
                raise ValueError("no active call with a line to quote")
            call, batch, quote = row
            hid = db.execute("INSERT INTO hypotheses (call_id, text, priority) VALUES (?, ?, 8)",
                             (call, c["hypothesis"])).lastrowid
            eid = self.apply_evidence(db, {"hypothesis": hid, "batch": batch, "quote": quote,
                                           "delta": c.get("delta", 0.3), "reasoning": "stand-in"})
            pid = db.execute(
                "INSERT INTO probes (call_id, hypothesis_id, text, rationale, importance, rung_index) "
                "VALUES (?, ?, ?, 'stand-in', 0.8, 0)", (call, hid, c["question"])).lastrowid
            return {"call": call, "hypothesis": hid, "evidence": eid, "probe": pid, "quote": quote}
        return self.tx(write)

    # ---- a worker tick

    def tick(self, c):
        """Heartbeat, consume new batches, turn manual answers into answers, and
        answer a regenerate request with three new wordings."""
        call = c["call"]
        stats = {"consumed": 0, "answered": 0, "regenerated": 0}

        def write(db):
            db.execute(f"UPDATE calls SET worker_alive_at = {NOW} WHERE id = ?", (call,))
            if db.execute("SELECT recording_only FROM calls WHERE id = ?", (call,)).fetchone()[0]:
                return
            cursor = db.execute("SELECT last_applied_batch_id FROM calls WHERE id = ?", (call,)).fetchone()[0]
            rows = db.execute(
                "SELECT b.id FROM batches b WHERE b.call_id = ? AND (? IS NULL OR (b.created_at, b.id) > "
                "(SELECT created_at, id FROM batches WHERE id = ?)) ORDER BY b.created_at, b.id",
                (call, cursor, cursor)).fetchall()
            if rows:
                stats["consumed"] = len(rows)
                db.execute("UPDATE calls SET last_applied_batch_id = ? WHERE id = ?", (rows[-1][0], call))
            last = rows[-1][0] if rows else cursor
            cur = db.execute(
                f"UPDATE probes SET status = 'answered', answered_via = 'manual', answered_at = {NOW}, "
                f"answered_in_batch_id = ?, updated_at = {NOW} WHERE call_id = ? AND status = 'pending' "
                "AND manual_answer_at IS NOT NULL", (last, call))
            stats["answered"] = cur.rowcount
            hid = db.execute("SELECT probe_regenerate_hypothesis_id FROM calls WHERE id = ?", (call,)).fetchone()[0]
            if hid:
                rung = db.execute(
                    "SELECT COALESCE(MAX(rung_index) + 1, 0) FROM probes WHERE call_id = ? AND hypothesis_id = ? "
                    "AND status = 'answered'", (call, hid)).fetchone()[0]
                group = f"regen-{hid}-{db.execute('SELECT COUNT(*) FROM probes').fetchone()[0]}"
                for v in range(3):
                    db.execute(
                        "INSERT INTO probes (call_id, hypothesis_id, text, rationale, importance, probe_group_id, "
                        "variant_index, rung_index) VALUES (?, ?, ?, 'regenerated', 0.6, ?, ?, ?)",
                        (call, hid, f"Fresh wording {v} for hypothesis {hid}", group, v, min(rung, 2)))
                db.execute("UPDATE calls SET probe_regenerate_hypothesis_id = NULL WHERE id = ?", (call,))
                stats["regenerated"] = 3
        self.tx(write)
        return stats

    def run(self, c, stop):
        """Ticks until stdin closes (and at least min_ticks times); each tick also
        scores the call's first open hypothesis with a small delta."""
        ticks = evidence = 0
        totals = {"consumed": 0, "answered": 0, "regenerated": 0}
        while ticks < c.get("min_ticks", 1) or not stop.is_set():
            for k, v in self.tick(c).items():
                totals[k] += v
            row = self.db.execute(
                "SELECT h.id, (SELECT id FROM batches WHERE call_id = h.call_id ORDER BY created_at DESC LIMIT 1) "
                "FROM hypotheses h WHERE h.call_id = ? AND h.status = 'open' ORDER BY h.id LIMIT 1",
                (c["call"],)).fetchone()
            if row and row[1]:
                self.evidence({"hypothesis": row[0], "batch": row[1], "quote": f"tick {ticks}",
                               "delta": 0.01 if ticks % 2 == 0 else -0.01, "reasoning": "stand-in"})
                evidence += 1
            ticks += 1
        return dict(totals, ticks=ticks, evidence=evidence)


def resolve(cmd, results):
    """A value "$N" stands for the result of the N-th command of this run, so one run
    can insert a hypothesis and then its probes."""
    return {k: results[int(v[1:])] if isinstance(v, str) and v[:1] == "$" and v[1:].isdigit() else v
            for k, v in cmd.items()}


def main():
    worker = Worker(sys.argv[1])
    results = []
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = resolve(json.loads(line), results)
        try:
            if cmd["op"] == "run":
                stop = threading.Event()

                def drain():
                    for _ in sys.stdin:
                        pass
                    stop.set()
                threading.Thread(target=drain, daemon=True).start()
                result = worker.run(cmd, stop)
                print(json.dumps({"ok": True, "result": result}), flush=True)
                return
            result = getattr(worker, cmd["op"])(cmd)
            results.append(result)
            print(json.dumps({"ok": True, "result": result}), flush=True)
        except Exception as e:  # reported to the test, which fails on it
            print(json.dumps({"ok": False, "error": f"{cmd['op']}: {e}"}), flush=True)


if __name__ == "__main__":
    main()
