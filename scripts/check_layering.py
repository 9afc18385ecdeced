#!/usr/bin/env python3
"""Checks that the folders of src/ form layers.

Reads the folder declarations of src/layers.cmake (`brisel_folder(<folder> <folders it links>...)`,
lowest first; the same file defines the library targets) and every #include "..." of src/, and
fails on
  - a file directly in src/ other than the build files,
  - a folder of src/ that is not declared, or a declared folder that does not exist,
  - a declared link to a folder declared later (above it) or not declared at all,
  - an include of another folder that the including folder does not link,
  - a loop between folders through their includes.
Each finding names the file and the include. Exit status 0 when there is none.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
DECLARATION = re.compile(r'^\s*brisel_folder\(([^)]*)\)', re.M)
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.inc')
BUILD_FILES = ('CMakeLists.txt',)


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
    for directory, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, src)
            folder = relative.split(os.sep)[0] if os.sep in relative else None
            for include in INCLUDE.findall(open(path, encoding='utf-8', errors='replace').read()):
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
