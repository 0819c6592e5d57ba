// React access to the application: operations as TanStack queries (polled at the
// screens' intervals, reloaded after writes and on events) and event subscriptions.
import { QueryClient, useQuery, type UseQueryOptions } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { call, onEvent, type OperationName } from '../bridge';

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      // An operation that fails says why at once; retrying would only delay the message.
      queries: { retry: false, refetchOnWindowFocus: false, refetchIntervalInBackground: true },
      mutations: { retry: false },
    },
  });
}

export const opKey = (op: OperationName, ...args: unknown[]) => [op, ...args] as const;

type Options<T> = Omit<UseQueryOptions<T, Error, T, readonly unknown[]>, 'queryKey' | 'queryFn'>;

// One read operation with its arguments; `refetchInterval` turns it into a poll.
export function useOp<T>(op: OperationName, args: unknown[] = [], options: Options<T> = {}) {
  return useQuery<T, Error, T, readonly unknown[]>({
    queryKey: opKey(op, ...args),
    queryFn: () => call<T>(op, ...args),
    ...options,
  });
}

// Listens to a named application event for the component's lifetime.
export function useBridgeEvent<P = unknown>(event: string, handler: (payload: P) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => onEvent(event, (payload) => latest.current(payload as P)), [event]);
}
