#!/usr/bin/python3
"""Reference peer of the segmenter benchmark: python3-jieba's precise mode with HMM over the
"text" lines of a JSON-lines corpus; prints tokens per second of process CPU time."""
import json
import sys
import time

import jieba


def main():
    jieba.setLogLevel(60)
    jieba.initialize()
    with open(sys.argv[1], encoding="utf-8") as f:
        texts = [json.loads(line)["text"] for line in f]
    tokens = 0
    start = time.process_time()
    while time.process_time() - start < 3.0:
        for text in texts:
            for _ in jieba.cut(text, HMM=True):
                tokens += 1
    print(tokens / (time.process_time() - start))


if __name__ == "__main__":
    main()
