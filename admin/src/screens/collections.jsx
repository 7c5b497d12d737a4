import { Page } from '../ui.jsx';

export default function Collections() {
  return <Page title="Collections" />;
}
