// What the model sees of the tools: the definition of each of the 21 tools in catalog order (name,
// description and parameters schema), byte for byte (objects written with sorted keys), reviewed
// by eye against the catalog and the argument records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/tool_catalog.h"

namespace kesto::core {
namespace {

constexpr const char* kGolden = R"json(
[
  {
    "function": {
      "description": "Run one read-only child investigation under the system delegation policy. Supply a complete, independent question and useful workspace-relative starting paths. The parent waits for the entire batch; do not mix delegation with workspace mutation.",
      "name": "delegate_investigation",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Create or replace the complete current 3-6 item plan for a complex task while substantive work remains. When ready to deliver the complete answer, return it directly instead of making a plan-only completion call. Always send the full list. One call may update the status of multiple items at once, including completing several items and selecting the next single inProgress item. This coordination tool never reads or writes the workspace, does not create code evidence, and returns the normalized latest plan list.",
      "name": "update_plan",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Load a catalog skill's SKILL.md when resourceId is omitted, or one allowlisted reference of an already loaded skill when resourceId is present as a Core-owned instruction appended after this tool batch for the next model turn. Copy resourceId from the loaded SKILL.md and load only references whose conditions apply. At most twelve references per run. This run-local operation never changes tools, permissions, evidence, budgets, or completion gates. The result contains metadata, not the body; repeat loads are idempotent.",
      "name": "load_skill",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "List a stable, bounded page of one directory inside the granted workspace. The result reports truncation; a truncated page is not a complete directory inventory.",
      "name": "workspace_list",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Find workspace files by fuzzy file-name or relative-path query without reading file content. Use this when a likely file or path name is known but its location is not.",
      "name": "workspace_file_search",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Read the file or exact selection identified by one unloaded starting-context reference. Copy referenceId exactly from the bracketed ID in Starting context references; never pass the kind or path label. Exact selections retain the 128 KiB default; files use an 8 KiB locator preview by default. If a file preview is truncated and misses a named symbol, use workspace_search scoped to that file and workspace_read the matching range. Directory and workspace references must be explored with list/search/read.",
      "name": "workspace_read_context",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Read 1-8 source windows in one call, at most 128 KiB per item and 512 KiB total; put every window you already know you need, including before/after revisions, in one call. Omit revision for current overlay-first workspace text. Use revision WORKTREE for current disk content (bypassing unsaved editor overlays), or a local commit-ish for immutable history, resolved once per distinct ref per call. startLine/endLine are 1-based inclusive. Each item succeeds or fails independently and reports its path, source, revision and actual line range; successful items are code evidence for that source and revision.",
      "name": "workspace_read",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Search overlay-first code using Kesto's embedded KestoSearch engine. Supports literal or RE2-regex matching (combine independent terms in one regex as a|b), smart case, whole-word matching, include/exclude globs, and bounded context lines. Results are grouped by file in KestoSearch style: `N:` marks a match line, `N-` a context line and `--` separates non-adjacent windows. Line numbers are 1-based locators; pass a match range directly to workspace_read before referencing code in the final answer.",
      "name": "workspace_search",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Find declarations by name across one Rust or Swift project with the language server's project symbol search, without knowing their file. path is any workspace file in that project and only selects the server and project. Results are 1-based line locators, never source evidence; read relevant ranges before relying on them. Missing, loading or unsupported language service is explicit; then use workspace_search. Fixed Git comparisons cannot use this tool.",
      "name": "workspace_symbols",
      "parameters": {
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
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Locate definitions, references, or implementations (selected by kind) of a symbol in a known language-server-supported file. Supply line and character together when the exact position is known; both are 1-based and character counts UTF-16 code units. Otherwise lineHint selects the nearest whole-word symbol occurrence. Results are 1-based line locators only and must be read before use as evidence. If no language server is available, the result is explicitly marked as a text-search fallback.",
      "name": "workspace_symbol_locations",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Request bounded incoming and outgoing call hierarchy for a symbol in a known language-server-supported file. Supply exact 1-based line and UTF-16 character together when available; otherwise lineHint is a whole-word fallback locator. The hierarchy is a navigation aid only; read every definition and call site used in the answer. Unsupported directions and text fallback are explicit.",
      "name": "workspace_call_hierarchy",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Locate declarations in a Rust or Swift workspace file using its language server. Use only when file structure is unknown; then read relevant ranges. Output is a revision-bound locator, never source evidence. Missing or loading language service is explicit. Fixed Git comparisons cannot use this tool.",
      "name": "workspace_outline",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Inspect bounded metadata for one path inside the granted workspace.",
      "name": "workspace_stat",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Return the current local date/time, UTC date/time, UTC offset, and local time-zone abbreviation. The run instructions already state today's local date; use this for the exact current time.",
      "name": "date",
      "parameters": {
        "additionalProperties": false,
        "properties": {},
        "type": "object"
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Run one bounded read-only /usr/bin/git query in the granted workspace repository. Pass arguments after the git executable, for example [\"status\",\"--short\"] or [\"log\",\"--merges\",\"--since=2026-08-14T00:00:00+08:00\",\"--pretty=format:%H%x09%P%x09%cI%x09%s\",\"HEAD\"]. Allowed subcommands: status, log, show, diff, diff-tree, rev-list, merge-base, ls-tree, ls-files, grep, blame, for-each-ref, name-rev, describe, shortlog, and the list/show modes of branch, tag, stash, reflog and worktree; there is no rev-parse, so use [\"log\",\"-1\",\"--format=%H\",\"<rev>\"] for a commit ID. The runtime requires full option names, and rejects mutation, config override, external execution, repository redirection, paths outside the workspace, sensitive paths, unsafe file input/output, submodule recursion, and network-capable operations. stdout is a locator, not code evidence; read supporting code with workspace_read and the matching revision.",
      "name": "workspace_git",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Inspect the run's fixed Git comparison in its authoritative base-to-head direction. Use summary for a compact size estimate or changedFiles for name/status discovery. The runtime supplies immutable Base and Head; this tool accepts no revision or path. stdout is a locator, not code evidence.",
      "name": "workspace_git_comparison_overview",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Read the full or one-path patch for the run's fixed Git comparison in its authoritative base-to-head direction. The runtime supplies immutable Base and Head; omit path for the full patch or pass one exact workspace-relative path. This tool accepts no revision. stdout is a locator, not code evidence; read supporting code with workspace_read at the Base or Head revision.",
      "name": "workspace_git_comparison_diff",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Submit a source-grounded semantic context draft only while Kesto explicitly activates checkpoint mode. This tool never reads or writes the workspace.",
      "name": "submit_context_checkpoint",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Atomically apply 1-16 exact, unique, non-overlapping text replacements to one existing UTF-8 file. Every oldText is matched against the same original disk snapshot. Read each target span first and pass its full current sha256 content revision. This tool never performs fuzzy matching or whole-file overwrite.",
      "name": "workspace_replace_text",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Create one new UTF-8 text file in an existing workspace directory. The operation is exclusive and never overwrites an existing path or creates parent directories.",
      "name": "workspace_create_file",
      "parameters": {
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
      }
    },
    "type": "function"
  },
  {
    "function": {
      "description": "Delete one existing UTF-8 regular file after verifying its full current disk sha256 revision and complete current-run read coverage. The operation is not automatically recoverable.",
      "name": "workspace_delete_file",
      "parameters": {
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
      }
    },
    "type": "function"
  }
]
)json";

TEST(ToolDefinitionsGolden, EveryToolIsExactlyTheReviewedOne) {
    nlohmann::json golden = nlohmann::json::parse(kGolden);
    ASSERT_EQ(golden.size(), kToolCount);
    for (ToolId id = 0; id < kToolCount; ++id) {
        EXPECT_EQ(tool_catalog::tool_definition(id).dump(2), golden[id].dump(2))
            << tool_catalog::tool_name(id);
    }
}

}  // namespace
}  // namespace kesto::core
