// Preparing an interview or a quick recording.
import type { ScreenState } from '../../navigation';

export function PrepareScreen({ screen }: { screen: ScreenState }) {
  return (
    <div className="screen-head">
      <h1>{screen.simpleMode ? 'Quick recording' : 'Prepare interview'}</h1>
    </div>
  );
}
