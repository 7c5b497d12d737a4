import { Page } from '../ui.jsx';

export default function Sales() {
  return <Page title="Sales" />;
}
