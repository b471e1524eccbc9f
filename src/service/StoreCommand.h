#pragma once

#include "service/StoreOptions.h"

namespace quillmarsh {

class StoreServer;

// The commands of quillmarsh-store: serve, import, recommend.
class StoreCommand {
public:
    StoreCommand() = delete;

    // Runs the command of the options and answers the process exit code.
    // Needs a QCoreApplication. Failures are printed to standard error.
    static int run(const StoreOptions& options);

private:
    static int serve(const StoreOptions& options);
    static int import(const StoreOptions& options);
    static int recommend(const StoreOptions& options);
};

} // namespace quillmarsh
