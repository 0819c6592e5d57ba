// The live or just-saved interview.
import type { ScreenState } from '../../navigation';

export function SessionScreen({ screen }: { screen: ScreenState }) {
  return (
    <div className="screen-head">
      <h1>{screen.simpleMode ? 'Recording' : 'Live session'}</h1>
    </div>
  );
}
