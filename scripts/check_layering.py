#!/usr/bin/env python3
"""Checks that the folders of src/ form layers.

Reads the folder declarations of src/layers.cmake (`brisel_folder(<folder> <folders it links>...)`,
lowest first; the same file defines the library targets) and every #include "..." of src/, and
fails on
  - a file directly in src/ other than the build files,
  - a folder of src/ that is not declared, or a declared folder that does not exist,
  - a declared link to a folder declared later (above it) or not declared at all,
  - an include of another folder that the including folder does not link,
  - a loop between folders through their includes,
  - a file whose code sits in a namespace that does not follow its folder (below).
Each finding names the file and the include or namespace. Exit status 0 when there is none.

Namespace follows folder: the code of src/<folder>/<module>... is in brisel::<folder> (or a
namespace nested in it), or in a namespace named after its own module, the file's name or a
leading part of it ("project_packaging" for project_packaging_commands.cpp), as src/core/'s
modules are (brisel::url, brisel::json, brisel::runtime for core/runtime/). Besides that a file
may specialise the record traits in brisel::json and forward-declare names of other namespaces.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
DECLARATION = re.compile(r'^\s*brisel_folder\(([^)]*)\)', re.M)
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.inc')
BUILD_FILES = ('CMakeLists.txt',)
NAMESPACE = re.compile(r'^namespace\s+brisel((?:::\w+)*)\s*\{', re.M)
CODE_NOISE = re.compile(r'R"([^(\s]*)\(.*?\)\1"|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
FORWARD_DECLARATION = re.compile(r'(class|struct|enum class|enum|union)\s+\w+(\s*:\s*[\w:]+)?|namespace\s+\w+\s*\{|\}')

# Files whose namespace does not follow their folder today: each moved into its folder's
# namespace once, when its callers are touched anyway (the renames reach every caller).
NAMESPACE_EXCEPTIONS = {
    # Tree removal through the file-system seam, in the seam's namespace.
    'core/tree_removal.cpp', 'core/tree_removal.hpp',
    # Split out of local_freeze, still in its namespace.
    'audio_sniffer/audio_sniffer.cpp', 'audio_sniffer/audio_sniffer.hpp',
    # The client's start-up entry, brisel::run_client.
    'client_shell/brisel.cpp', 'client_shell/brisel.hpp',
    # The command surface, in the namespace of the command binding.
    'client_shell/command_table.cpp', 'client_shell/command_table.hpp',
    'desktop/command_binding.cpp', 'desktop/command_binding.hpp',
    'desktop/command_index.cpp', 'desktop/command_index.hpp',
    # Split out of p2p_handoff, still in its namespace.
    'custody_records/custody_records.cpp', 'custody_records/custody_records.hpp',
    # The Doctor's failures of the Engine's runs, in the namespace of its commands.
    'engine_bridge/doctor_errors.hpp',
    # Split out of node_runtime (and node_output), still in their namespaces.
    'node_failure/failure.cpp', 'node_failure/failure.hpp',
    'node_records/journal.cpp', 'node_records/journal.hpp', 'node_records/output_kind.hpp',
    'node_records/records.cpp', 'node_records/records.hpp', 'node_records/registration.hpp',
    'node_records/safe_removal.cpp', 'node_records/safe_removal.hpp',
    'workspace_receive/workspace_receive.cpp', 'workspace_receive/workspace_receive.hpp',
    # Split out of p2p_webrtc, still in its namespace.
    'p2p_transport/frames.cpp', 'p2p_transport/frames.hpp',
    # Split out of encrypted_transfer and p2p_handoff, still in their namespaces.
    'transfer_flows/incoming.cpp', 'transfer_flows/incoming.hpp',
    'transfer_flows/node_input.cpp', 'transfer_flows/node_input.hpp',
    'transfer_flows/outgoing.cpp', 'transfer_flows/outgoing.hpp',
    'transfer_flows/outgoing_authority.cpp', 'transfer_flows/outgoing_authority.hpp',
    'transfer_flows/outgoing_send.cpp', 'transfer_flows/outgoing_send.hpp',
    'transfer_flows/recovery.cpp', 'transfer_flows/recovery.hpp',
    'transfer_flows/transfer_commands.cpp', 'transfer_flows/transfer_commands.hpp',
}


def read_declarations(path):
    text = re.sub(r'#[^\n]*', '', open(path, encoding='utf-8').read())
    order, links = [], {}
    for match in DECLARATION.finditer(text):
        words = match.group(1).split()
        if words:
            order.append(words[0])
            links[words[0]] = words[1:]
    return order, links


def find_loop(graph):
    """A list of folders forming a loop in the graph, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 'open'
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 'open':
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 'done'
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def namespaces_of(text):
    """The first name below brisel:: of each top-level brisel namespace with code in it ('' for
    brisel itself), leaving out blocks that only forward-declare."""
    code = CODE_NOISE.sub(lambda m: '""' if m.group(0).startswith(('"', 'R')) else ' ', text)
    names = set()
    for match in NAMESPACE.finditer(code):
        depth, at = 1, match.end()
        while depth and at < len(code):
            depth += {'{': 1, '}': -1}.get(code[at], 0)
            at += 1
        body = code[match.end():at - 1]
        if all(FORWARD_DECLARATION.fullmatch(part.strip()) for part in re.split(r';|(?<=\{)|(?=\})', body)
               if part.strip()):
            continue
        parts = match.group(1).split('::')[1:]
        if not parts:
            inner = re.match(r'\s*namespace\s+(\w+)\s*\{', body)
            parts = [inner.group(1)] if inner else ['']
        names.add(parts[0])
    return names


def namespace_problems(relative, text):
    parts = relative.split(os.sep)
    if len(parts) < 2:
        return []
    folder, stem = parts[0], os.path.splitext(parts[-1])[0]
    words = stem.split('_')
    allowed = {folder, 'json'} | {'_'.join(words[:n]) for n in range(1, len(words) + 1)}
    if folder == 'core' and len(parts) > 2:
        allowed.add(parts[1])
    if folder == 'core':
        allowed.add('')  # results and failures: the vocabulary of every layer
    wrong = sorted(namespaces_of(text) - allowed)
    excepted = relative.replace(os.sep, '/') in NAMESPACE_EXCEPTIONS
    if not wrong:
        return [f'scripts/check_layering.py: {relative} follows its folder now; drop its namespace exception'] if excepted else []
    if excepted:
        return []
    shown = ', '.join('brisel' + ('::' + name if name else '') for name in wrong)
    return [f'src/{relative}: code in {shown}, which does not follow the folder {folder}']


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    src = os.path.join(root, 'src')
    declarations = os.path.join(src, 'layers.cmake')
    problems = []
    if os.path.exists(declarations):
        order, links = read_declarations(declarations)
    else:
        problems.append('src/layers.cmake: missing (no folder declares what it links)')
        order, links = [], {}
    position = {folder: i for i, folder in enumerate(order)}

    for entry in sorted(os.listdir(src)):
        path = os.path.join(src, entry)
        if os.path.isdir(path):
            if entry not in position:
                problems.append(f'src/{entry}/: folder not declared in src/layers.cmake')
        elif entry not in BUILD_FILES and not entry.endswith('.cmake'):
            problems.append(f'src/{entry}: file outside a folder')
    for folder in order:
        if not os.path.isdir(os.path.join(src, folder)):
            problems.append(f'src/layers.cmake: {folder} declared but src/{folder}/ does not exist')
        for dep in links[folder]:
            if dep not in position:
                problems.append(f'src/layers.cmake: {folder} links {dep}, which is not declared')
            elif position[dep] >= position[folder]:
                problems.append(f'src/layers.cmake: {folder} links {dep}, which is not below it')

    graph = {}
    seen = set()
    for directory, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, src)
            folder = relative.split(os.sep)[0] if os.sep in relative else None
            text = open(path, encoding='utf-8', errors='replace').read()
            if name.endswith(('.cpp', '.hpp')):
                problems.extend(namespace_problems(relative, text))
                seen.add(relative.replace(os.sep, '/'))
            for include in INCLUDE.findall(text):
                target = include if os.path.exists(os.path.join(src, include)) else None
                if target is None:
                    # An include next to the file (or no file of src/ at all: a system header).
                    beside = os.path.relpath(os.path.normpath(os.path.join(directory, include)), src)
                    if os.path.exists(os.path.join(src, beside)) and not beside.startswith('..'):
                        target = beside
                if target is None:
                    continue
                target_folder = target.split('/')[0] if '/' in target else None
                if target_folder is None or folder is None or target_folder == folder:
                    continue
                graph.setdefault(folder, set()).add(target_folder)
                if folder in links and target_folder not in links[folder]:
                    problems.append(f'src/{relative}: includes "{include}", but {folder} does not link {target_folder}')

    for stale in sorted(NAMESPACE_EXCEPTIONS - seen):
        problems.append(f'scripts/check_layering.py: the namespace exception {stale} names no file')

    loop = find_loop(graph)
    if loop:
        problems.append('loop between folders: ' + ' -> '.join(loop))

    for problem in problems:
        print(problem)
    if problems:
        print(f'layering check: {len(problems)} problem(s)')
        return 1
    print(f'layering check: {len(order)} folders, every include points down')
    return 0


if __name__ == '__main__':
    sys.exit(main())
