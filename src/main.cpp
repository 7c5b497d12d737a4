// Entry point: see app/app.hpp for the start-up and shutdown order.
int main() { return 1; }
