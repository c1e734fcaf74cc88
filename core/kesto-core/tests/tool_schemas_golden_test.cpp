// What the model sees of every tool's arguments: the final parameters schema of each of the 21
// tools, byte for byte (objects written with sorted keys), reviewed by eye against the records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/args_schema.h"

namespace kesto::core {
namespace {

constexpr const char* kGolden = R"json(
{
  "date": {
    "additionalProperties": false,
    "properties": {},
    "type": "object"
  },
  "delegate_investigation": {
    "additionalProperties": false,
    "properties": {
      "question": {
        "maxLength": 2000,
        "minLength": 1,
        "type": "string"
      },
      "startingPaths": {
        "items": {
          "maxLength": 4096,
          "minLength": 1,
          "type": "string"
        },
        "maxItems": 8,
        "type": "array"
      },
      "summary": {
        "description": "One short, natural sentence in this run's response language describing what the child will investigate and why, for the user-visible task list. State the goal, not a result. Omit file lists, revision hashes, ownership boilerplate and implementation instructions; keep useful technical terms. Put the full assignment in question.",
        "maxLength": 120,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "summary",
      "question"
    ],
    "type": "object"
  },
  "load_skill": {
    "additionalProperties": false,
    "properties": {
      "id": {
        "enum": [
          "kesto.code-investigation",
          "kesto.git-review",
          "kesto.visual-explanation"
        ],
        "type": "string"
      },
      "resourceId": {
        "description": "Optional exact reference ID from the already loaded skill; omit to load SKILL.md.",
        "maxLength": 64,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "id"
    ],
    "type": "object"
  },
  "submit_context_checkpoint": {
    "additionalProperties": false,
    "properties": {
      "completedWork": {
        "items": {
          "additionalProperties": false,
          "properties": {
            "sourceMessageIds": {
              "items": {
                "maxLength": 128,
                "minLength": 1,
                "type": "string"
              },
              "maxItems": 8,
              "minItems": 1,
              "type": "array"
            },
            "text": {
              "maxLength": 1024,
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "text",
            "sourceMessageIds"
          ],
          "type": "object"
        },
        "maxItems": 32,
        "type": "array"
      },
      "decisions": {
        "items": {
          "additionalProperties": false,
          "properties": {
            "sourceMessageIds": {
              "items": {
                "maxLength": 128,
                "minLength": 1,
                "type": "string"
              },
              "maxItems": 8,
              "minItems": 1,
              "type": "array"
            },
            "status": {
              "enum": [
                "active",
                "superseded",
                "resolved"
              ],
              "type": "string"
            },
            "text": {
              "maxLength": 1024,
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "text",
            "status",
            "sourceMessageIds"
          ],
          "type": "object"
        },
        "maxItems": 32,
        "type": "array"
      },
      "nextActions": {
        "items": {
          "additionalProperties": false,
          "properties": {
            "sourceMessageIds": {
              "items": {
                "maxLength": 128,
                "minLength": 1,
                "type": "string"
              },
              "maxItems": 8,
              "minItems": 1,
              "type": "array"
            },
            "text": {
              "maxLength": 1024,
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "text",
            "sourceMessageIds"
          ],
          "type": "object"
        },
        "maxItems": 16,
        "type": "array"
      },
      "objective": {
        "additionalProperties": false,
        "properties": {
          "sourceMessageIds": {
            "items": {
              "maxLength": 128,
              "minLength": 1,
              "type": "string"
            },
            "maxItems": 8,
            "minItems": 1,
            "type": "array"
          },
          "text": {
            "maxLength": 2048,
            "minLength": 1,
            "type": "string"
          }
        },
        "required": [
          "text",
          "sourceMessageIds"
        ],
        "type": "object"
      },
      "openQuestions": {
        "items": {
          "additionalProperties": false,
          "properties": {
            "sourceMessageIds": {
              "items": {
                "maxLength": 128,
                "minLength": 1,
                "type": "string"
              },
              "maxItems": 8,
              "minItems": 1,
              "type": "array"
            },
            "text": {
              "maxLength": 1024,
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "text",
            "sourceMessageIds"
          ],
          "type": "object"
        },
        "maxItems": 16,
        "type": "array"
      },
      "rejectedAlternatives": {
        "items": {
          "additionalProperties": false,
          "properties": {
            "reason": {
              "maxLength": 512,
              "minLength": 1,
              "type": "string"
            },
            "sourceMessageIds": {
              "items": {
                "maxLength": 128,
                "minLength": 1,
                "type": "string"
              },
              "maxItems": 8,
              "minItems": 1,
              "type": "array"
            },
            "text": {
              "maxLength": 1024,
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "text",
            "reason",
            "sourceMessageIds"
          ],
          "type": "object"
        },
        "maxItems": 16,
        "type": "array"
      },
      "userConstraints": {
        "items": {
          "additionalProperties": false,
          "properties": {
            "sourceMessageIds": {
              "items": {
                "maxLength": 128,
                "minLength": 1,
                "type": "string"
              },
              "maxItems": 8,
              "minItems": 1,
              "type": "array"
            },
            "text": {
              "maxLength": 1024,
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "text",
            "sourceMessageIds"
          ],
          "type": "object"
        },
        "maxItems": 32,
        "type": "array"
      }
    },
    "required": [
      "objective",
      "userConstraints",
      "decisions",
      "rejectedAlternatives",
      "completedWork",
      "openQuestions",
      "nextActions"
    ],
    "type": "object"
  },
  "update_plan": {
    "additionalProperties": false,
    "properties": {
      "explanation": {
        "maxLength": 512,
        "minLength": 1,
        "type": "string"
      },
      "plan": {
        "description": "The complete current plan, not a patch. Update every item whose progress changed in this one snapshot.",
        "items": {
          "additionalProperties": false,
          "properties": {
            "status": {
              "enum": [
                "pending",
                "inProgress",
                "completed"
              ],
              "type": "string"
            },
            "step": {
              "description": "A stage-level outcome with a concrete, checkable completion condition.",
              "maxLength": 240,
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "step",
            "status"
          ],
          "type": "object"
        },
        "maxItems": 6,
        "minItems": 3,
        "type": "array"
      }
    },
    "required": [
      "plan"
    ],
    "type": "object"
  },
  "workspace_call_hierarchy": {
    "additionalProperties": false,
    "oneOf": [
      {
        "required": [
          "line",
          "character"
        ]
      },
      {
        "not": {
          "anyOf": [
            {
              "required": [
                "line"
              ]
            },
            {
              "required": [
                "character"
              ]
            }
          ]
        }
      }
    ],
    "properties": {
      "character": {
        "minimum": 1,
        "type": "integer"
      },
      "line": {
        "minimum": 1,
        "type": "integer"
      },
      "lineHint": {
        "minimum": 1,
        "type": "integer"
      },
      "path": {
        "maxLength": 4096,
        "minLength": 1,
        "type": "string"
      },
      "symbol": {
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "path",
      "symbol"
    ],
    "type": "object"
  },
  "workspace_create_file": {
    "additionalProperties": false,
    "properties": {
      "content": {
        "maxLength": 1048576,
        "type": "string"
      },
      "path": {
        "maxLength": 4096,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "path",
      "content"
    ],
    "type": "object"
  },
  "workspace_delete_file": {
    "additionalProperties": false,
    "properties": {
      "expectedRevision": {
        "pattern": "^sha256:[0-9a-f]{64}$",
        "type": "string"
      },
      "path": {
        "maxLength": 4096,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "path",
      "expectedRevision"
    ],
    "type": "object"
  },
  "workspace_file_search": {
    "additionalProperties": false,
    "properties": {
      "includeHidden": {
        "type": "boolean"
      },
      "limit": {
        "maximum": 100,
        "minimum": 1,
        "type": "integer"
      },
      "query": {
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "query"
    ],
    "type": "object"
  },
  "workspace_git": {
    "additionalProperties": false,
    "properties": {
      "arguments": {
        "items": {
          "maxLength": 1024,
          "minLength": 1,
          "type": "string"
        },
        "maxItems": 64,
        "minItems": 1,
        "type": "array"
      },
      "maxBytes": {
        "maximum": 262144,
        "minimum": 1,
        "type": "integer"
      }
    },
    "required": [
      "arguments"
    ],
    "type": "object"
  },
  "workspace_git_comparison_diff": {
    "additionalProperties": false,
    "properties": {
      "maxBytes": {
        "maximum": 262144,
        "minimum": 1,
        "type": "integer"
      },
      "path": {
        "maxLength": 4096,
        "minLength": 1,
        "type": "string"
      }
    },
    "type": "object"
  },
  "workspace_git_comparison_overview": {
    "additionalProperties": false,
    "properties": {
      "maxBytes": {
        "maximum": 262144,
        "minimum": 1,
        "type": "integer"
      },
      "operation": {
        "enum": [
          "summary",
          "changedFiles"
        ],
        "type": "string"
      }
    },
    "required": [
      "operation"
    ],
    "type": "object"
  },
  "workspace_list": {
    "additionalProperties": false,
    "properties": {
      "limit": {
        "maximum": 200,
        "minimum": 1,
        "type": "integer"
      },
      "path": {
        "description": "Workspace-relative directory; empty means workspace root.",
        "type": "string"
      }
    },
    "required": [
      "path"
    ],
    "type": "object"
  },
  "workspace_outline": {
    "additionalProperties": false,
    "properties": {
      "endLine": {
        "minimum": 1,
        "type": "integer"
      },
      "maxDepth": {
        "maximum": 16,
        "minimum": 1,
        "type": "integer"
      },
      "maxSymbols": {
        "maximum": 500,
        "minimum": 1,
        "type": "integer"
      },
      "path": {
        "maxLength": 4096,
        "minLength": 1,
        "type": "string"
      },
      "startLine": {
        "minimum": 1,
        "type": "integer"
      }
    },
    "required": [
      "path"
    ],
    "type": "object"
  },
  "workspace_read": {
    "additionalProperties": false,
    "properties": {
      "items": {
        "items": {
          "additionalProperties": false,
          "properties": {
            "endLine": {
              "minimum": 1,
              "type": "integer"
            },
            "maxBytes": {
              "maximum": 131072,
              "minimum": 1,
              "type": "integer"
            },
            "path": {
              "maxLength": 4096,
              "minLength": 1,
              "type": "string"
            },
            "revision": {
              "description": "Omit for current overlay-first workspace text. WORKTREE reads disk content and bypasses unsaved editor overlays; any other value is a local commit-ish resolved to an immutable commit.",
              "maxLength": 256,
              "minLength": 1,
              "type": "string"
            },
            "startLine": {
              "minimum": 1,
              "type": "integer"
            }
          },
          "required": [
            "path"
          ],
          "type": "object"
        },
        "maxItems": 8,
        "minItems": 1,
        "type": "array"
      }
    },
    "required": [
      "items"
    ],
    "type": "object"
  },
  "workspace_read_context": {
    "additionalProperties": false,
    "properties": {
      "maxBytes": {
        "maximum": 131072,
        "minimum": 1,
        "type": "integer"
      },
      "referenceId": {
        "description": "Exact bracketed ID from this run's Starting context references. Do not use historical IDs or path labels.",
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "referenceId"
    ],
    "type": "object"
  },
  "workspace_replace_text": {
    "additionalProperties": false,
    "properties": {
      "expectedRevision": {
        "pattern": "^sha256:[0-9a-f]{64}$",
        "type": "string"
      },
      "path": {
        "maxLength": 4096,
        "minLength": 1,
        "type": "string"
      },
      "replacements": {
        "items": {
          "additionalProperties": false,
          "properties": {
            "newText": {
              "type": "string"
            },
            "oldText": {
              "minLength": 1,
              "type": "string"
            }
          },
          "required": [
            "oldText",
            "newText"
          ],
          "type": "object"
        },
        "maxItems": 16,
        "minItems": 1,
        "type": "array"
      }
    },
    "required": [
      "path",
      "expectedRevision",
      "replacements"
    ],
    "type": "object"
  },
  "workspace_search": {
    "additionalProperties": false,
    "properties": {
      "caseMode": {
        "enum": [
          "smart",
          "sensitive",
          "insensitive"
        ],
        "type": "string"
      },
      "contextLines": {
        "description": "Lines before and after each match. Defaults to 0; usually use 0–5, increase up to 20 for focused searches. Read complete functions with workspace_read.",
        "maximum": 20,
        "minimum": 0,
        "type": "integer"
      },
      "excludeGlobs": {
        "items": {
          "maxLength": 256,
          "minLength": 1,
          "type": "string"
        },
        "maxItems": 16,
        "type": "array"
      },
      "includeGlobs": {
        "items": {
          "maxLength": 256,
          "minLength": 1,
          "type": "string"
        },
        "maxItems": 16,
        "type": "array"
      },
      "limit": {
        "maximum": 50,
        "minimum": 1,
        "type": "integer"
      },
      "mode": {
        "enum": [
          "literal",
          "regex"
        ],
        "type": "string"
      },
      "path": {
        "description": "Workspace-relative file or directory; empty means workspace root.",
        "type": "string"
      },
      "query": {
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      },
      "wholeWord": {
        "type": "boolean"
      }
    },
    "required": [
      "query",
      "path"
    ],
    "type": "object"
  },
  "workspace_stat": {
    "additionalProperties": false,
    "properties": {
      "path": {
        "maxLength": 4096,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "path"
    ],
    "type": "object"
  },
  "workspace_symbol_locations": {
    "additionalProperties": false,
    "oneOf": [
      {
        "required": [
          "line",
          "character"
        ]
      },
      {
        "not": {
          "anyOf": [
            {
              "required": [
                "line"
              ]
            },
            {
              "required": [
                "character"
              ]
            }
          ]
        }
      }
    ],
    "properties": {
      "character": {
        "minimum": 1,
        "type": "integer"
      },
      "includeDeclaration": {
        "description": "Include the declaration in references. Ignored for definition and implementations.",
        "type": "boolean"
      },
      "kind": {
        "enum": [
          "definition",
          "references",
          "implementations"
        ],
        "type": "string"
      },
      "line": {
        "minimum": 1,
        "type": "integer"
      },
      "lineHint": {
        "minimum": 1,
        "type": "integer"
      },
      "path": {
        "maxLength": 4096,
        "minLength": 1,
        "type": "string"
      },
      "symbol": {
        "maxLength": 256,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "kind",
      "path",
      "symbol"
    ],
    "type": "object"
  },
  "workspace_symbols": {
    "additionalProperties": false,
    "properties": {
      "limit": {
        "maximum": 100,
        "minimum": 1,
        "type": "integer"
      },
      "path": {
        "description": "Any workspace-relative Rust or Swift file in the project to search; it selects the language server and project.",
        "maxLength": 4096,
        "minLength": 1,
        "type": "string"
      },
      "query": {
        "description": "Symbol name or name fragment, as accepted by the language server's project symbol search.",
        "maxLength": 128,
        "minLength": 1,
        "type": "string"
      }
    },
    "required": [
      "query",
      "path"
    ],
    "type": "object"
  }
}
)json";

TEST(ToolSchemasGolden, EveryToolSchemaIsExactlyTheReviewedOne) {
    nlohmann::json golden = nlohmann::json::parse(kGolden);
    ASSERT_EQ(golden.size(), kToolCount);
    for (ToolId id = 0; id < kToolCount; ++id) {
        std::string name(tool_catalog::tool_name(id));
        ASSERT_TRUE(golden.contains(name)) << name;
        EXPECT_EQ(tool_args::parameters_schema(id).dump(2), golden[name].dump(2)) << name;
    }
}

}  // namespace
}  // namespace kesto::core
