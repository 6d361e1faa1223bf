import { createRoot } from 'react-dom/client';
import { App } from './App';
import { bridge } from './bridge/bridge';
import { installErrorReporting } from './log';
import './styles.css';
import './viewers/viewers.css';

const root = document.getElementById('root');
// Without the shell's bridge the page can do nothing: it says so instead of a blank window.
try {
  bridge();
} catch (error) {
  if (root) root.textContent = error instanceof Error ? error.message : String(error);
  throw error;
}

installErrorReporting();

function AppRoot() {
  return <App />;
}

if (root) createRoot(root).render(<AppRoot />);
