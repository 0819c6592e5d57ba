// Fan-out of the application's named events to the page's listeners. Each
// transport feeds it; listeners never see each other's failures.

export type EventListener = (payload: unknown) => void;

export class EventHub {
  private listeners = new Map<string, Set<EventListener>>();

  on(event: string, listener: EventListener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0) this.listeners.delete(event);
    };
  }

  dispatch(event: string, payload: unknown): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) {
      try {
        listener(payload);
      } catch (err) {
        console.error(`listener of ${event} failed`, err);
      }
    }
  }
}
