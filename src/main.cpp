// Entry point: see app/app.hpp for the start-up and shutdown order.
#include "app/app.hpp"

int main(int argc, char** argv) { return qv::Main(argc, argv); }
