/*
 * Entry point that hands the command line to runLauncherProgram.
 */
#include "app/launcher_app.h"

int main(int argc, char** argv)
{
    return tarvo2::runLauncherProgram(argc, argv);
}
