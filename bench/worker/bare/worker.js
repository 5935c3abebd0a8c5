// The baseline for the transfer benchmark: a trivial worker that puts a
// request body into R2 and streams an object back, nothing else. The /mp/
// routes store an object in parts, the way the group server does, so that
// downloads can also be compared on objects of the same shape.
export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    const seg = url.pathname.split("/").filter(Boolean);
    if (seg[0] === "mp") {
      // POST /mp/<key> → uploadId; PUT /mp/<key>/<uploadId>/<n>; POST /mp/<key>/<uploadId> with [{partNumber, etag}]
      const key = seg[1];
      if (seg.length === 2) return Response.json({ uploadId: (await env.BUCKET.createMultipartUpload(key)).uploadId });
      const mpu = env.BUCKET.resumeMultipartUpload(key, seg[2]);
      if (seg.length === 4) return Response.json(await mpu.uploadPart(Number(seg[3]), request.body));
      const obj = await mpu.complete(await request.json());
      return Response.json({ size: obj.size });
    }
    const key = seg.join("/");
    if (request.method === "PUT") {
      const obj = await env.BUCKET.put(key, request.body);
      return Response.json({ size: obj.size });
    }
    const obj = await env.BUCKET.get(key);
    if (!obj) return new Response("not found", { status: 404 });
    return new Response(obj.body, { headers: { "content-length": String(obj.size) } });
  },
};
