# shellcheck shell=bash
# The first boot's answers, sourced by the package's and the bundle's boot
# checks: a program started from "{}" sends the landing page to the setup
# wizard and serves the wizard.
#   first_boot_answers CURL   CURL: a function that runs curl where the
#                             program listens (its network namespace)
# Counts through the caller's ok and bad.
first_boot_answers() {
  local curl="$1" landing wizard
  landing=$("$curl" -o /dev/null -w '%{http_code} %{redirect_url}' http://127.0.0.1:3000/)
  [[ "$landing" == "302 http://127.0.0.1:3000/setup" ]] && ok "the landing page redirects to /setup" \
    || bad "landing page answered '$landing'"
  wizard=$("$curl" -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/setup)
  [[ "$wizard" == 200 ]] && ok "the setup wizard answers" || bad "/setup answered '$wizard'"
}
