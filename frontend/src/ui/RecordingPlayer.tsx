// The recording of a finished interview: play and pause, seeking, speed, and keys
// (Space plays or pauses, the arrows step 5 s) while the page has no text field
// in focus. Reports where it is so the transcript can follow. Marked moments sit
// on a strip under it, each playing from its moment.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from 'react';
import type { CallMark } from '../lib/marks';
import { formatClock } from '../lib/time';

export interface PlayerHandle {
  playFrom(ms: number): void;
}

const speeds = [1, 1.5, 2];
const stepSeconds = 5;

function typingInField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable);
}

interface PlayerProps {
  src: string;
  startMs?: number;
  marks?: CallMark[];
  onTime: (ms: number) => void;
}

export const RecordingPlayer = forwardRef<PlayerHandle, PlayerProps>(
  function RecordingPlayer({ src, startMs, marks = [], onTime }, ref) {
    const audio = useRef<HTMLAudioElement>(null);
    const [speed, setSpeed] = useState(1);
    const [durationMs, setDurationMs] = useState(0);

    const playFrom = (ms: number) => {
      const a = audio.current;
      if (!a) return;
      a.currentTime = ms / 1000;
      void a.play?.()?.catch(() => {});
    };

    useImperativeHandle(ref, () => ({ playFrom }));

    useEffect(() => {
      const onKey = (e: KeyboardEvent) => {
        const a = audio.current;
        if (!a || typingInField(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
        if (e.key === ' ') {
          e.preventDefault();
          if (a.paused) void a.play?.()?.catch(() => {});
          else a.pause();
        } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
          e.preventDefault();
          a.currentTime = Math.max(0, a.currentTime + (e.key === 'ArrowLeft' ? -stepSeconds : stepSeconds));
        }
      };
      document.addEventListener('keydown', onKey);
      return () => document.removeEventListener('keydown', onKey);
    }, []);

    const choose = (s: number) => {
      setSpeed(s);
      if (audio.current) audio.current.playbackRate = s;
    };

    return (
      <div className="stack player" data-testid="recording-player">
      <div className="row">
        {/* The marks' strip is as wide as the player, so a mark sits under its moment. */}
        <div className="stack player-track">
          <audio
            ref={audio}
            src={src}
            controls
            preload="metadata"
            aria-label="Interview recording"
            onLoadedMetadata={(e) => {
              if (startMs !== undefined) e.currentTarget.currentTime = startMs / 1000;
              e.currentTarget.playbackRate = speed;
              if (Number.isFinite(e.currentTarget.duration)) setDurationMs(e.currentTarget.duration * 1000);
            }}
            onTimeUpdate={(e) => onTime(e.currentTarget.currentTime * 1000)}
          />
          {durationMs > 0 && marks.length > 0 && (
            <div className="player-marks" role="group" aria-label="Marked moments">
              {marks.map((m) => {
                const at = Math.min(100, (m.offsetMs / durationMs) * 100);
                return (
                  <button
                    key={m.id}
                    type="button"
                    className="player-mark"
                    // Shifted by its own share of the strip, a mark never hangs over either end.
                    style={{ left: `${at}%`, transform: `translateX(-${at}%)` }}
                    title={m.note || 'Marked moment'}
                    aria-label={`Play the mark at ${formatClock(m.offsetMs / 1000)}${m.note ? `: ${m.note}` : ''}`}
                    onClick={() => playFrom(m.offsetMs)}
                  >
                    {formatClock(m.offsetMs / 1000)}
                  </button>
                );
              })}
            </div>
          )}
        </div>
        <div className="row player-speed" role="group" aria-label="Speed">
          {speeds.map((s) => (
            <button key={s} type="button" aria-pressed={speed === s} onClick={() => choose(s)}>
              {s}×
            </button>
          ))}
        </div>
      </div>
      </div>
    );
  },
);
