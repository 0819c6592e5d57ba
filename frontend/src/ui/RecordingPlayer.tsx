// The recording of a finished interview: play and pause, a seek bar with the marked
// moments over it, speed, and keys (Space plays or pauses, the arrows step 5 s) while
// the page has no text field in focus. Reports where it is so the transcript can follow.
// The seek bar is our own, so a mark's chip can sit exactly over its moment.
import { Pause, Play } from 'lucide-react';
import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { markFraction, markRows, type CallMark } from '../lib/marks';
import { formatClock } from '../lib/time';

export interface PlayerHandle {
  playFrom(ms: number): void;
}

const speeds = [1, 1.5, 2];
const stepSeconds = 5;
// A chip's width in rem, as the style sheet gives .player-mark.
const chipRem = 3.5;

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
    const [atMs, setAtMs] = useState(startMs ?? 0);
    const [playing, setPlaying] = useState(false);

    const play = () => void audio.current?.play?.()?.catch(() => {});
    const playFrom = (ms: number) => {
      const a = audio.current;
      if (!a) return;
      a.currentTime = ms / 1000;
      play();
    };
    const toggle = () => {
      const a = audio.current;
      if (a?.paused) play();
      else a?.pause();
    };

    useImperativeHandle(ref, () => ({ playFrom }));

    useEffect(() => {
      const onKey = (e: KeyboardEvent) => {
        const a = audio.current;
        if (!a || typingInField(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
        if (e.key === ' ') {
          e.preventDefault();
          toggle();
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
        <audio
          ref={audio}
          src={src}
          preload="metadata"
          aria-label="Interview recording"
          onLoadedMetadata={(e) => {
            if (startMs !== undefined) e.currentTarget.currentTime = startMs / 1000;
            e.currentTarget.playbackRate = speed;
            if (Number.isFinite(e.currentTarget.duration)) setDurationMs(e.currentTarget.duration * 1000);
          }}
          onDurationChange={(e) => Number.isFinite(e.currentTarget.duration) && setDurationMs(e.currentTarget.duration * 1000)}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onTimeUpdate={(e) => {
            const ms = e.currentTarget.currentTime * 1000;
            setAtMs(ms);
            onTime(ms);
          }}
        />
        <div className="row player-controls">
          <button type="button" className="icon" aria-label={playing ? 'Pause' : 'Play'} onClick={toggle}>
            {playing ? <Pause size={16} aria-hidden /> : <Play size={16} aria-hidden />}
          </button>
          <div className="player-track">
            <MarkChips marks={marks} durationMs={durationMs} onPlay={playFrom} />
            <input
              type="range"
              className="player-seek"
              aria-label="Position in the recording"
              aria-valuetext={`${formatClock(atMs / 1000)} of ${formatClock(durationMs / 1000)}`}
              min={0}
              max={Math.max(durationMs, 1)}
              step={100}
              value={Math.min(atMs, durationMs)}
              disabled={durationMs <= 0}
              onChange={(e) => {
                const ms = Number(e.target.value);
                setAtMs(ms);
                if (audio.current) audio.current.currentTime = ms / 1000;
              }}
            />
          </div>
          <span className="time player-time" data-testid="player-time">
            {formatClock(atMs / 1000)} / {formatClock(durationMs / 1000)}
          </span>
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

// The marks' chips above the seek bar, each centred over its moment; chips that would
// touch go to a row of their own.
function MarkChips({ marks, durationMs, onPlay }: { marks: CallMark[]; durationMs: number; onPlay(ms: number): void }) {
  const strip = useRef<HTMLDivElement>(null);
  const [widthPx, setWidthPx] = useState(0);
  useLayoutEffect(() => {
    const el = strip.current;
    if (!el) return;
    setWidthPx(el.clientWidth);
    if (typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(() => setWidthPx(el.clientWidth));
    watch.observe(el);
    return () => watch.disconnect();
  }, [durationMs > 0 && marks.length > 0]); // eslint-disable-line react-hooks/exhaustive-deps
  if (durationMs <= 0 || marks.length === 0) return null;

  const remPx = Number.parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  const rows = markRows(marks.map((m) => m.offsetMs), durationMs, widthPx, chipRem * remPx);
  return (
    <div ref={strip} className="player-marks" role="group" aria-label="Marked moments" style={{ '--mark-rows': Math.max(...rows) + 1 } as CSSProperties}>
      {marks.map((m, i) => (
        <button
          key={m.id}
          type="button"
          className="player-mark"
          data-offset-ms={m.offsetMs}
          style={{ left: `${markFraction(m.offsetMs, durationMs) * 100}%`, '--mark-row': rows[i] } as CSSProperties}
          title={m.note || 'Marked moment'}
          aria-label={`Play the mark at ${formatClock(m.offsetMs / 1000)}${m.note ? `: ${m.note}` : ''}`}
          onClick={() => onPlay(m.offsetMs)}
        >
          {formatClock(m.offsetMs / 1000)}
        </button>
      ))}
    </div>
  );
}
