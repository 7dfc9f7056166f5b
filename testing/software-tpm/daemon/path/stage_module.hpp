// SPDX-License-Identifier: Apache-2.0
// What one stage of the logged nodes' path brings with it, kept together in
// the stage's folder (stages/NAME/): the daemon's option that sets it up,
// its control files and the stage itself. The one list of them, in the
// order a command passes the stages, is harness/stage_list.cpp.
#pragma once

#include "control/control_file.hpp"
#include "path/command_path.hpp"
#include "path/node_record.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::swtpm {

class SwtpmLink;

// What the daemon shares with the stages and the control files.
struct HarnessParts {
    SwtpmLink& tpm;
    // The logged nodes, tpmrm0 and then tpm0.
    std::span<NodeRecord* const> nodes;
};

class StageModule {
public:
    StageModule() = default;
    StageModule(const StageModule&) = delete;
    StageModule& operator=(const StageModule&) = delete;
    virtual ~StageModule() = default;

    // The daemon option of this stage ("--latency"), or empty. Its value is
    // handed to take_option before the path is built; false, with the
    // reason in error, refuses it.
    virtual std::string_view option() const { return {}; }
    virtual bool take_option(std::string_view /*value*/, std::string& /*error*/) { return true; }

    // Its control files, in the order the directory lists them.
    virtual void add_files(ControlRegistry& /*files*/, const HarnessParts& /*parts*/) {}

    // The stage, or null when the options leave it out. A stage that runs
    // the stages after it itself (the driver's retry) takes them out of
    // `after`, which holds them in order.
    virtual std::unique_ptr<Stage> make_stage(const HarnessParts& parts,
                                              std::vector<std::unique_ptr<Stage>>& after) = 0;
};

using StageList = std::vector<std::unique_ptr<StageModule>>;

}  // namespace tavek::swtpm
