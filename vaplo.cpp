// Entry point: one Gui runs the whole application; the process always ends with status 0.
#include "app/gui.hpp"

int main(int argc, char** argv)
{
    app::Gui gui(argc, argv);
    gui.Start();
    return 0;
}
