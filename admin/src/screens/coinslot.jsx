import { Page } from '../ui.jsx';

export default function Coinslot() {
  return <Page title="Coinslot" />;
}
