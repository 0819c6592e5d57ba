// Short-lived messages (tuning notes, level warnings, confirmations) on Radix Toast.
import * as Toast from '@radix-ui/react-toast';
import { createContext, useCallback, useContext, useState, type ReactNode } from 'react';

interface Item {
  id: number;
  text: string;
  duration: number;
}

const ToastContext = createContext<(text: string, durationMs: number) => void>(() => {});

export function ToastProvider({ children }: { children: ReactNode }) {
  const [items, setItems] = useState<Item[]>([]);
  const show = useCallback((text: string, duration: number) => {
    setItems((list) => [...list.slice(-3), { id: Date.now() + Math.random(), text, duration }]);
  }, []);
  const drop = (id: number) => setItems((list) => list.filter((i) => i.id !== id));
  return (
    <ToastContext.Provider value={show}>
      <Toast.Provider swipeDirection="right">
        {children}
        {items.map((item) => (
          <Toast.Root
            key={item.id}
            className="toast"
            duration={item.duration}
            onOpenChange={(open) => !open && drop(item.id)}
          >
            <Toast.Description>{item.text}</Toast.Description>
          </Toast.Root>
        ))}
        <Toast.Viewport className="toast-viewport" />
      </Toast.Provider>
    </ToastContext.Provider>
  );
}

export const useToast = () => useContext(ToastContext);
