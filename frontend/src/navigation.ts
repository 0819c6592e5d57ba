// The screen-state model: which screen is shown and with what, and the one place
// screens change, so that every change is recorded as "navigation.screen".
import { trackUIEvent, type EventProps } from './analytics';

export type ScreenName =
  | 'menu'
  | 'batch-detail'
  | 'call-setup'
  | 'session'
  | 'history'
  | 'history-detail'
  | 'settings';

export interface ScreenState {
  name: ScreenName;
  batchId?: number; // project id
  callId?: number;
  forceNew?: boolean;
  simpleMode?: boolean; // quick recording
  researchBatchName?: string;
  returnToBatchId?: number;
  atMs?: number; // an interview opened at this moment of its recording
}

export const startScreen: ScreenState = { name: 'menu' };

// Properties of the "navigation.screen" event for a move between two screens.
export function navigationProps(from: ScreenState, to: ScreenState): EventProps {
  const props: EventProps = { from: from.name, to: to.name };
  switch (to.name) {
    case 'batch-detail':
    case 'session':
      props.research_batch_id = to.batchId ?? 0;
      break;
    case 'call-setup':
      props.research_batch_id = to.batchId ?? 0;
      props.force_new = to.forceNew ?? false;
      break;
    case 'history-detail':
      props.call_id = to.callId ?? 0;
      break;
  }
  return props;
}

type Track = (name: string, props: EventProps) => void;

export class Navigator {
  private state: ScreenState;
  private listeners = new Set<() => void>();

  constructor(
    initial: ScreenState = startScreen,
    private readonly track: Track = trackUIEvent,
  ) {
    this.state = initial;
  }

  readonly current = (): ScreenState => this.state;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // Shows `next`; asking for the screen already shown, with the same details, changes nothing.
  readonly navigate = (next: ScreenState): void => {
    if (sameScreen(this.state, next)) return;
    const from = this.state;
    this.state = { ...next };
    this.track('navigation.screen', navigationProps(from, this.state));
    for (const listener of [...this.listeners]) listener();
  };
}

function sameScreen(a: ScreenState, b: ScreenState): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)] as (keyof ScreenState)[]);
  return [...keys].every((k) => a[k] === b[k]);
}
