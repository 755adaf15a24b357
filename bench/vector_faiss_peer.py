"""Times faiss.IndexFlatL2.search for one top-20 query over the matrix of a vector store.

Usage: vector_faiss_peer.py STORE_DIR ROWS DIM THREADS
Prints the best time of one search in milliseconds.
"""
import sys
import time

import faiss
import numpy as np

store_dir, rows, dim, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
faiss.omp_set_num_threads(threads)
matrix = np.fromfile(f"{store_dir}/vectors.bin", dtype="<f4", count=rows * dim).reshape(rows, dim)
query = np.fromfile(f"{store_dir}/query.f32", dtype="<f4").reshape(1, dim)
index = faiss.IndexFlatL2(dim)
index.add(matrix)
best = float("inf")
for _ in range(30):
    start = time.perf_counter()
    index.search(query, 20)
    best = min(best, time.perf_counter() - start)
print(f"{best * 1000:.4f}")
