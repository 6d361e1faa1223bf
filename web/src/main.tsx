import { createRoot } from 'react-dom/client';
import { App } from './App';
import { installErrorReporting } from './log';
import './styles.css';
import './viewers/viewers.css';

installErrorReporting();

function AppRoot() {
  return <App />;
}

const root = document.getElementById('root');
if (root) createRoot(root).render(<AppRoot />);
