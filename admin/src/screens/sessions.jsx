import { Page } from '../ui.jsx';

export default function Sessions() {
  return <Page title="Sessions" />;
}
