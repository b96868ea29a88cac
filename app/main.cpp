#include "app/startup.h"

int main(int argc, char** argv) { return quorle::app::app_main(argc, argv); }
