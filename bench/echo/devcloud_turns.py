"""Prints how many turns the dev cloud's transcription stand-in cuts a 16 kHz mono
WAV file into, with its own voice-activity turn detector and the given pause (ms)
ending a turn, as it does for a client that sets that pause.

usage: devcloud_turns.py FILE.wav PAUSE_MS
"""
import os
import sys
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devcloud"))
from stt_proxy import SAMPLE_RATE, Settings, TurnDetector  # noqa: E402


def main():
    path, pause_ms = sys.argv[1], int(sys.argv[2])
    with wave.open(path, "rb") as w:
        pcm = w.readframes(w.getnframes())
    detector = TurnDetector(SAMPLE_RATE, Settings(), pause_ms)
    events = list(detector.feed(pcm)) + list(detector.finish())
    print(sum(1 for kind, *_ in events if kind == "final"))


if __name__ == "__main__":
    main()
