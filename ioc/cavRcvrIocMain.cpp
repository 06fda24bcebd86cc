/* cavRcvrIocMain.cpp - entry point of the cavity BPM receiver example IOC.
 *
 *   cavRcvrIoc [st.cmd]
 *
 * Runs the start-up script given as the first argument, then the
 * interactive IOC shell until "exit" or the end of its input.
 */
#include <stdio.h>

#include <epicsExit.h>
#include <epicsThread.h>
#include <iocsh.h>

int main(int argc, char *argv[])
{
    if (argc >= 2) {
        iocsh(argv[1]);
        epicsThreadSleep(.2);
    }
    iocsh(NULL);
    epicsExit(0);
    return 0;
}
