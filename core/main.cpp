/*
 * Runs the daemon through morvex_main, whose result becomes the exit status.
 */
#include "core/core.h"

int main(int argc, char **argv)
{
    return morvex_main(argc, argv);
}
