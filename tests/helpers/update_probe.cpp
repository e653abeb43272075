// Test helper: the client's update step (the new-version state's own runUpdate) as whichever
// user runs it, on update/update.run below the current folder, checked against CERTIFICATE.
// Prints "done" when the step has ended; what it shows the user goes to standard error.
//   update_probe CERTIFICATE
#include "ground/config.h"
#include "states/new_version_dialog_state.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: update_probe CERTIFICATE\n", stderr);
        return 2;
    }
    orvik::Config::set("updatePublisherCertificateFile", std::string(argv[1]));
    orvik::NewVersionDialogState state(QString{});
    QCoro::waitFor(state.runUpdate());
    std::puts("done");
    return 0;
}
