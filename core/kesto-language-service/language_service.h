// Declares only what the agent shell needs until the language service is built.
#pragma once

#include <vector>

#include "kesto-protocol/semantic_results.h"

namespace kesto::lsp {

// Where the agent shell takes the editor diagnostics that language servers have published.
class EditorDiagnosticsSource {
  public:
    virtual ~EditorDiagnosticsSource() = default;

    // The `workspace/diagnostics` events to send now, in the order to send them; each is returned
    // once. Called by one consumer at a time, while the language servers go on publishing.
    virtual std::vector<contract::KAPEditorDiagnosticsEvent> take_editor_diagnostic_events() = 0;
};

}  // namespace kesto::lsp
