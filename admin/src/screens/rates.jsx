import { Page } from '../ui.jsx';

export default function Rates() {
  return <Page title="Rates" />;
}
