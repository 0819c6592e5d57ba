// Page entry: mounts the app with its navigator at the start screen.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { Navigator } from './navigation';
import './styles.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App navigator={new Navigator()} />
  </StrictMode>,
);
