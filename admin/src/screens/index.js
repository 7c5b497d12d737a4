// The list of screens; the shell builds its navigation and routes from it.
// Each entry: path (the hash route), title, group (the menu section),
// component (the screen, fetched the first time it is opened, so the sign-in
// screen downloads none of them). Order is menu order.
import { lazyScreen } from '../lazy.jsx';

const Dashboard = lazyScreen(() => import('./dashboard.jsx'));
const Sessions = lazyScreen(() => import('./sessions.jsx'));
const Clients = lazyScreen(() => import('./clients.jsx'));
const Rates = lazyScreen(() => import('./rates.jsx'));
const Vouchers = lazyScreen(() => import('./vouchers.jsx'));
const Coinslot = lazyScreen(() => import('./coinslot.jsx'));
const Sales = lazyScreen(() => import('./sales.jsx'));
const Collections = lazyScreen(() => import('./collections.jsx'));
const Password = lazyScreen(() => import('./password.jsx'));
const Network = lazyScreen(() => import('./network.jsx'));
const Settings = lazyScreen(() => import('./settings.jsx'));
const WalledGarden = lazyScreen(() => import('./walled_garden.jsx'));
const SiteBlocks = lazyScreen(() => import('./site_blocks.jsx'));
const PortPriority = lazyScreen(() => import('./port_priority.jsx'));
const PPPoE = lazyScreen(() => import('./pppoe.jsx'));
const Chat = lazyScreen(() => import('./chat.jsx'));
const Theme = lazyScreen(() => import('./theme.jsx'));
const Promotions = lazyScreen(() => import('./promotions.jsx'));
const Prizes = lazyScreen(() => import('./prizes.jsx'));
const Rental = lazyScreen(() => import('./rental.jsx'));
const RentalRates = lazyScreen(() => import('./rental_rates.jsx'));
const RentalCustomers = lazyScreen(() => import('./rental_customers.jsx'));
const RentalVouchers = lazyScreen(() => import('./rental_vouchers.jsx'));
const RentalRevenue = lazyScreen(() => import('./rental_revenue.jsx'));
const System = lazyScreen(() => import('./system.jsx'));
const Logs = lazyScreen(() => import('./logs.jsx'));
const Updates = lazyScreen(() => import('./updates.jsx'));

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
