// The list of screens; the shell builds its navigation and routes from it.
// Each entry: path (the hash route), title, group (the menu section),
// component (the screen's default export). Order is menu order.
import Dashboard from './dashboard.jsx';
import Sessions from './sessions.jsx';
import Clients from './clients.jsx';
import Rates from './rates.jsx';
import Vouchers from './vouchers.jsx';
import Coinslot from './coinslot.jsx';
import Sales from './sales.jsx';
import Collections from './collections.jsx';
import Password from './password.jsx';
import Network from './network.jsx';
import Settings from './settings.jsx';
import WalledGarden from './walled_garden.jsx';
import SiteBlocks from './site_blocks.jsx';
import PortPriority from './port_priority.jsx';
import PPPoE from './pppoe.jsx';
import Chat from './chat.jsx';
import Theme from './theme.jsx';
import Promotions from './promotions.jsx';
import Prizes from './prizes.jsx';
import Rental from './rental.jsx';
import RentalRates from './rental_rates.jsx';
import RentalCustomers from './rental_customers.jsx';
import RentalVouchers from './rental_vouchers.jsx';
import RentalRevenue from './rental_revenue.jsx';
import System from './system.jsx';
import Logs from './logs.jsx';
import Updates from './updates.jsx';

export const screens = [
  { path: '/dashboard', title: 'Dashboard', group: 'Business', component: Dashboard },
  { path: '/sessions', title: 'Sessions', group: 'Business', component: Sessions },
  { path: '/clients', title: 'Clients', group: 'Business', component: Clients },
  { path: '/rates', title: 'Rates', group: 'Business', component: Rates },
  { path: '/vouchers', title: 'Vouchers', group: 'Business', component: Vouchers },
  { path: '/coinslot', title: 'Coin slot', group: 'Business', component: Coinslot },
  { path: '/sales', title: 'Sales', group: 'Business', component: Sales },
  { path: '/collections', title: 'Collections', group: 'Business', component: Collections },
  { path: '/chat', title: 'Chat', group: 'Portal', component: Chat },
  { path: '/theme', title: 'Theme', group: 'Portal', component: Theme },
  { path: '/promotions', title: 'Promotions', group: 'Portal', component: Promotions },
  { path: '/prizes', title: 'Spin wheel', group: 'Portal', component: Prizes },
  { path: '/network', title: 'Network', group: 'Network', component: Network },
  { path: '/walled-garden', title: 'Walled garden', group: 'Network', component: WalledGarden },
  { path: '/site-blocks', title: 'Blocked sites', group: 'Network', component: SiteBlocks },
  { path: '/port-priority', title: 'Port priority and DMZ', group: 'Network', component: PortPriority },
  { path: '/pppoe', title: 'PPPoE', group: 'Network', component: PPPoE },
  { path: '/rental', title: 'Tablets', group: 'Rental', component: Rental },
  { path: '/rental/rates', title: 'Rental rates', group: 'Rental', component: RentalRates },
  { path: '/rental/customers', title: 'Rental customers', group: 'Rental', component: RentalCustomers },
  { path: '/rental/vouchers', title: 'Rental vouchers', group: 'Rental', component: RentalVouchers },
  { path: '/rental/revenue', title: 'Rental revenue', group: 'Rental', component: RentalRevenue },
  { path: '/settings', title: 'Settings', group: 'System', component: Settings },
  { path: '/system', title: 'System', group: 'System', component: System },
  { path: '/updates', title: 'Updates and schedules', group: 'System', component: Updates },
  { path: '/logs', title: 'Logs', group: 'System', component: Logs },
  { path: '/password', title: 'Change password', group: 'Account', component: Password },
];
