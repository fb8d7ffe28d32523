// velciView: the client's window while it is shown, started by velci with
// its socket as descriptor 3. Not meant to be started by hand.
#include <gtk/gtk.h>

#include <cstdio>

#include "interfacehost/viewWindow.h"
#include "platform/ChildProcess.h"

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "velciView: no display to show the window on\n");
        return vel::kViewFailedExitCode;
    }
    vel::viewWindow window(platform::kChildSocketFd);
    return window.run();
}
