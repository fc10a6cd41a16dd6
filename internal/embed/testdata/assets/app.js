console.log("a & b");
