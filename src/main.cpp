#include "ui/app_entry.h"

int main(int argc, char** argv) { return zephra::ui::run_app(argc, argv); }
