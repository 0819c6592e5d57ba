// The recording of a finished interview: play and pause, seeking, speed, and keys
// (Space plays or pauses, the arrows step 5 s) while the page has no text field
// in focus. Reports where it is so the transcript can follow.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from 'react';

export interface PlayerHandle {
  playFrom(ms: number): void;
}

const speeds = [1, 1.5, 2];
const stepSeconds = 5;

function typingInField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable);
}

export const RecordingPlayer = forwardRef<PlayerHandle, { src: string; startMs?: number; onTime: (ms: number) => void }>(
  function RecordingPlayer({ src, startMs, onTime }, ref) {
    const audio = useRef<HTMLAudioElement>(null);
    const [speed, setSpeed] = useState(1);

    useImperativeHandle(ref, () => ({
      playFrom(ms: number) {
        const a = audio.current;
        if (!a) return;
        a.currentTime = ms / 1000;
        void a.play?.()?.catch(() => {});
      },
    }));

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
      <div className="row player" data-testid="recording-player">
        <audio
          ref={audio}
          src={src}
          controls
          preload="metadata"
          aria-label="Interview recording"
          onLoadedMetadata={(e) => {
            if (startMs !== undefined) e.currentTarget.currentTime = startMs / 1000;
            e.currentTarget.playbackRate = speed;
          }}
          onTimeUpdate={(e) => onTime(e.currentTarget.currentTime * 1000)}
          style={{ flex: 1, minWidth: '14rem' }}
        />
        <div className="row" role="group" aria-label="Speed">
          {speeds.map((s) => (
            <button key={s} type="button" aria-pressed={speed === s} onClick={() => choose(s)}>
              {s}×
            </button>
          ))}
        </div>
      </div>
    );
  },
);
