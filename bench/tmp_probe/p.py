import sys, time; sys.path.insert(0,'bench')
import numpy as np, graphs, jobs
from tarnis.kestrum import DiGraph, DiEdge, DiNode
from tarnis.pagerank import run_pagerank
spec=graphs.GRAPHS[sys.argv[1]]; data,names,edges=jobs._input(spec)
order=np.lexsort((-data.dst, -data.src))
se=[edges[i] for i in order.tolist()]
t=time.time(); g=DiGraph(); g.add_nodes_from([DiNode(n) for n in names]); g.add_edges_from([DiEdge(s,d,{"weight":w}) for s,d,w in se]); print('sorted build', time.time()-t, flush=True)
t=time.time(); r=run_pagerank(g); print('pr', time.time()-t)
print(g.node_name2idx_map['5'], g['5'].attr)
