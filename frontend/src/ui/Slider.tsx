// A labelled Radix slider over whole steps.
import * as RSlider from '@radix-ui/react-slider';

export function Slider(p: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  onChange(v: number): void;
  disabled?: boolean;
}) {
  return (
    <RSlider.Root
      className="slider"
      value={[p.value]}
      min={p.min}
      max={p.max}
      step={p.step}
      disabled={p.disabled}
      onValueChange={([v]) => p.onChange(v)}
    >
      <RSlider.Track className="slider-track">
        <RSlider.Range className="slider-range" />
      </RSlider.Track>
      <RSlider.Thumb className="slider-thumb" aria-label={p.label} />
    </RSlider.Root>
  );
}
